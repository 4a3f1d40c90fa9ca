-- Schemas and tables of the sync service. Every table that holds an account's data is keyed by
-- the account first (account_id leads its primary key), and every function touches one account, so
-- the same tables can be distributed by account_id on a cluster of nodes without change (see the
-- service README). The two sign-in tables that exist before an account does are keyed by the
-- e-mail address instead; service_settings and cloud_constants are one small set of values every
-- node shares.
--
-- Times are milliseconds since the Unix epoch (UTC), always read from sync_private.now_ms().
-- Re-running this file changes nothing that exists.

CREATE SCHEMA IF NOT EXISTS sync_data;     -- the tables; nobody but the owner reads them
CREATE SCHEMA IF NOT EXISTS sync_private;  -- helpers of the functions below
CREATE SCHEMA IF NOT EXISTS sync_auth;     -- sign-in, sessions: called by the gateway
CREATE SCHEMA IF NOT EXISTS sync_api;      -- the REST functions: called by the gateway
CREATE SCHEMA IF NOT EXISTS sync_crypto;   -- pgcrypto, on its own so no search path can shadow it

-- Addresses are normalized and folded as Unicode text (auth.sql), which PostgreSQL does only in UTF8.
DO $$
BEGIN
    IF current_setting('server_encoding') <> 'UTF8' THEN
        RAISE EXCEPTION 'the sync service needs a database in UTF8 (CREATE DATABASE ... ENCODING ''UTF8'')';
    END IF;
END
$$;
-- ICU's root locale: the case mappings of addresses, the same whatever locale the cluster runs in.
CREATE COLLATION IF NOT EXISTS sync_private.unicode_root (provider = icu, locale = 'und');

CREATE EXTENSION IF NOT EXISTS pgcrypto WITH SCHEMA sync_crypto;
DO $$
BEGIN
    IF (SELECT n.nspname FROM pg_catalog.pg_extension e
        JOIN pg_catalog.pg_namespace n ON n.oid = e.extnamespace WHERE e.extname = 'pgcrypto')
        IS DISTINCT FROM 'sync_crypto' THEN
        RAISE EXCEPTION 'pgcrypto is installed in another schema of this database; '
            'give the sync service a database of its own';
    END IF;
END
$$;

-- One row. clock_offset_ms moves the service's clock for tests (only the test hooks change it);
-- account_quota_bytes is the default limit of one account's stored bytes (NULL: none);
-- storage_closed refuses every write that would store more.
CREATE TABLE IF NOT EXISTS sync_data.service_settings (
    singleton boolean PRIMARY KEY DEFAULT true CHECK (singleton),
    clock_offset_ms bigint NOT NULL DEFAULT 0,
    account_quota_bytes bigint CHECK (account_quota_bytes >= 0),
    storage_closed boolean NOT NULL DEFAULT false
);
-- live_window_ms: how long after its commit an event counts as live: a new upload of the same
-- content within it is answered as a duplicate of that event, and "recent" lists the events of
-- it. Content copied again later becomes a new event, so it still reaches the other devices.
ALTER TABLE sync_data.service_settings
    ADD COLUMN IF NOT EXISTS live_window_ms bigint NOT NULL DEFAULT 300000 CHECK (live_window_ms > 0);
INSERT INTO sync_data.service_settings DEFAULT VALUES ON CONFLICT DO NOTHING;

-- The cloud-wide constants (environment identifier and labels), loaded from
-- config/cloud-constants.json by install.sql, for the signed requests the service checks.
CREATE TABLE IF NOT EXISTS sync_data.cloud_constants (
    name text PRIMARY KEY,
    value text NOT NULL
);

-- One row per account. The counters hand out cursors: a writer locks the row, adds one and
-- stores the result with what it writes, in the same transaction, so cursors follow commit order
-- and a reader never skips one.
CREATE TABLE IF NOT EXISTS sync_data.accounts (
    account_id uuid PRIMARY KEY,
    email text NOT NULL,
    created_at bigint NOT NULL,
    event_cursor bigint NOT NULL DEFAULT 0 CHECK (event_cursor >= 0),   -- newest event
    live_cursor bigint NOT NULL DEFAULT 0 CHECK (live_cursor >= 0),     -- newest event for clipboards
    metadata_cursor bigint NOT NULL DEFAULT 0 CHECK (metadata_cursor >= 0),
    stored_bytes bigint NOT NULL DEFAULT 0,
    quota_bytes bigint CHECK (quota_bytes >= 0)                         -- NULL: the service default
);
ALTER TABLE sync_data.accounts
    ADD COLUMN IF NOT EXISTS origin_cursor bigint NOT NULL DEFAULT 0 CHECK (origin_cursor >= 0);

-- The account of each signed-in address, under the address's key (sync_private.address_key).
CREATE TABLE IF NOT EXISTS sync_data.account_emails (
    email text PRIMARY KEY,
    account_id uuid NOT NULL
);

-- The sign-in of an address, under its key: the live one-time code (only a salted SHA-256 of it is
-- kept) and the failed tries across codes, which a new code leaves as they are.
CREATE TABLE IF NOT EXISTS sync_data.login_codes (
    email text PRIMARY KEY,
    salt bytea NOT NULL,
    code_hash bytea NOT NULL,
    sent_at bigint NOT NULL,
    expires_at bigint NOT NULL,
    failed_tries integer NOT NULL DEFAULT 0  -- of this code
);
ALTER TABLE sync_data.login_codes
    ADD COLUMN IF NOT EXISTS address text,  -- where the code was mailed
    ADD COLUMN IF NOT EXISTS recent_failures bigint[] NOT NULL DEFAULT '{}',  -- times of the last ten failed tries
    ADD COLUMN IF NOT EXISTS failures_in_row integer NOT NULL DEFAULT 0,  -- since the last sign-in
    ADD COLUMN IF NOT EXISTS paused_until bigint NOT NULL DEFAULT 0;  -- no try counts before it

-- Signed-in sessions: the SHA-256 of the secret part of the session cookie, never the cookie.
CREATE TABLE IF NOT EXISTS sync_data.sessions (
    account_id uuid NOT NULL REFERENCES sync_data.accounts ON DELETE CASCADE,
    session_id uuid NOT NULL,
    token_hash bytea NOT NULL,
    created_at bigint NOT NULL,
    expires_at bigint NOT NULL,
    PRIMARY KEY (account_id, session_id),
    UNIQUE (account_id, token_hash)
);
-- The device the session reports as: the first its heartbeats or disconnect name.
ALTER TABLE sync_data.sessions ADD COLUMN IF NOT EXISTS device_id uuid;

-- The account's vault check value: the first one stored stays for good.
CREATE TABLE IF NOT EXISTS sync_data.vaults (
    account_id uuid PRIMARY KEY REFERENCES sync_data.accounts ON DELETE CASCADE,
    check_value jsonb NOT NULL,
    stored_at bigint NOT NULL
);

-- Temporary grants made by pairing: a device on a grant uses the account until expires_at or
-- until the grant is revoked.
CREATE TABLE IF NOT EXISTS sync_data.grants (
    account_id uuid NOT NULL REFERENCES sync_data.accounts ON DELETE CASCADE,
    grant_id text NOT NULL,
    created_at bigint NOT NULL,
    expires_at bigint NOT NULL,
    revoked_at bigint,
    PRIMARY KEY (account_id, grant_id)
);

-- The account's devices with their sealed profiles, as their heartbeats report them.
CREATE TABLE IF NOT EXISTS sync_data.devices (
    account_id uuid NOT NULL REFERENCES sync_data.accounts ON DELETE CASCADE,
    device_id uuid NOT NULL,
    profile jsonb NOT NULL,
    profile_bytes integer NOT NULL,
    first_seen bigint NOT NULL,
    last_seen bigint NOT NULL,
    disconnected_at bigint,
    grant_id text,  -- the grant a temporarily connected device reports under
    PRIMARY KEY (account_id, device_id)
);
-- The session of the login that reports as the device (NULL under a grant).
ALTER TABLE sync_data.devices ADD COLUMN IF NOT EXISTS session_id uuid;

-- The account's events: one per uploaded item, numbered by seq (the account's event_cursor when
-- it was committed). A deleted event keeps its row, so devices that meet it learn it is gone,
-- and loses its content.
CREATE TABLE IF NOT EXISTS sync_data.events (
    account_id uuid NOT NULL REFERENCES sync_data.accounts ON DELETE CASCADE,
    event_id uuid NOT NULL,
    seq bigint NOT NULL CHECK (seq > 0),
    device_id uuid NOT NULL,
    digest text NOT NULL,
    history_only boolean NOT NULL,
    parts integer NOT NULL CHECK (parts BETWEEN 1 AND 128),
    wire_bytes bigint NOT NULL,
    committed_at bigint NOT NULL,
    deleted_at bigint,
    PRIMARY KEY (account_id, event_id),
    UNIQUE (account_id, seq)
);
CREATE INDEX IF NOT EXISTS events_by_digest ON sync_data.events (account_id, digest, seq);

-- The sealed content of an event, one row per part of its envelope text.
CREATE TABLE IF NOT EXISTS sync_data.event_parts (
    account_id uuid NOT NULL,
    event_id uuid NOT NULL,
    part integer NOT NULL,
    data text NOT NULL,
    PRIMARY KEY (account_id, event_id, part),
    FOREIGN KEY (account_id, event_id) REFERENCES sync_data.events ON DELETE CASCADE
);
-- The parts are base64 already: storing them uncompressed saves the work of trying.
ALTER TABLE sync_data.event_parts ALTER COLUMN data SET STORAGE EXTERNAL;

-- Uploads of 2 to 128 parts on their way: the parts staged so far, until "commit" makes them an
-- event. An upload not touched for a day is dropped.
CREATE TABLE IF NOT EXISTS sync_data.uploads (
    account_id uuid NOT NULL REFERENCES sync_data.accounts ON DELETE CASCADE,
    upload_id uuid NOT NULL,
    device_id uuid NOT NULL,
    digest text NOT NULL,
    history_only boolean NOT NULL,
    parts integer NOT NULL CHECK (parts BETWEEN 2 AND 128),
    origin jsonb,  -- {"origin", "originAt", "originDevice"} of the last part, or NULL
    updated_at bigint NOT NULL,
    PRIMARY KEY (account_id, upload_id)
);
CREATE TABLE IF NOT EXISTS sync_data.upload_parts (
    account_id uuid NOT NULL,
    upload_id uuid NOT NULL,
    part integer NOT NULL,
    data text NOT NULL,
    PRIMARY KEY (account_id, upload_id, part),
    FOREIGN KEY (account_id, upload_id) REFERENCES sync_data.uploads ON DELETE CASCADE
);
ALTER TABLE sync_data.upload_parts ALTER COLUMN data SET STORAGE EXTERNAL;

-- Sealed capture origins, numbered by seq (the account's origin_cursor): where each content was
-- captured, for every device to open and keep the earliest.
CREATE TABLE IF NOT EXISTS sync_data.origins (
    account_id uuid NOT NULL REFERENCES sync_data.accounts ON DELETE CASCADE,
    seq bigint NOT NULL CHECK (seq > 0),
    digest text NOT NULL,
    envelope jsonb NOT NULL,
    captured_at bigint NOT NULL,
    device_id uuid NOT NULL,
    PRIMARY KEY (account_id, seq),
    UNIQUE (account_id, digest, device_id, captured_at)
);

-- The shared state of the account's favourites and groups: whether it exists yet, and the
-- desktop that seeds it with the end of its lease.
ALTER TABLE sync_data.accounts
    ADD COLUMN IF NOT EXISTS metadata_initialized boolean NOT NULL DEFAULT false,
    ADD COLUMN IF NOT EXISTS metadata_initializer uuid,
    ADD COLUMN IF NOT EXISTS metadata_lease_until bigint;

-- The current revision of each shared entity ("groups", or a content digest), numbered by seq
-- (the account's metadata_cursor when it was stored): the sealed payload and the fields in clear
-- the service acts on and repeats.
CREATE TABLE IF NOT EXISTS sync_data.metadata_entities (
    account_id uuid NOT NULL REFERENCES sync_data.accounts ON DELETE CASCADE,
    entity text NOT NULL,
    revision bigint NOT NULL CHECK (revision >= 1),
    operation uuid NOT NULL,
    device_id uuid NOT NULL,
    envelope jsonb NOT NULL,
    envelope_bytes integer NOT NULL,
    favorite boolean NOT NULL,
    group_ids jsonb NOT NULL,
    deleted boolean NOT NULL,
    reason text NOT NULL,
    seq bigint NOT NULL CHECK (seq > 0),
    updated_at bigint NOT NULL,
    PRIMARY KEY (account_id, entity),
    UNIQUE (account_id, seq)
);

-- QR pairings between a desktop and a phone, keyed by the pair id the desktop drew: a pairing
-- exists before it is known which account it serves (a signed-out side may take part), like the
-- sign-in tables keyed by the address. Each side's requests are signed with the key it
-- registered; a temporary grant made by a pairing is used through it.
CREATE TABLE IF NOT EXISTS sync_data.pairings (
    pair_id text PRIMARY KEY,
    created_at bigint NOT NULL,
    expires_at bigint NOT NULL,  -- the end of the QR code
    revision integer NOT NULL,
    state text NOT NULL CHECK (state IN ('pending', 'cancelled', 'consumed')),
    desktop jsonb NOT NULL,      -- {deviceId, ownerId, hasKey, publicKey, signingKey, tokenHash}
    desktop_key bytea NOT NULL,  -- the key of the desktop's signatures
    join_hash text NOT NULL,
    phone jsonb,                 -- the same of the phone, once it joined
    phone_key bytea,
    decision jsonb,
    hello text,
    confirmed_desktop boolean NOT NULL DEFAULT false,
    confirmed_phone boolean NOT NULL DEFAULT false,
    envelope jsonb,              -- the recovery key sealed for the target
    grant_expires_at bigint,     -- the end of the temporary grant the pairing made
    consumed_at bigint
);

-- The nonces of each pairing's (and its grant's) signed requests while their time is acceptable,
-- so no request is taken twice.
CREATE TABLE IF NOT EXISTS sync_data.pairing_nonces (
    pair_id text NOT NULL,
    nonce text NOT NULL,
    expires_at bigint NOT NULL,
    PRIMARY KEY (pair_id, nonce)
);
