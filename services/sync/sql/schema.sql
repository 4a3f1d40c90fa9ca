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

-- The account of each signed-in address (lower-case).
CREATE TABLE IF NOT EXISTS sync_data.account_emails (
    email text PRIMARY KEY,
    account_id uuid NOT NULL
);

-- The live one-time code of an address: only a salted SHA-256 of it is kept.
CREATE TABLE IF NOT EXISTS sync_data.login_codes (
    email text PRIMARY KEY,
    salt bytea NOT NULL,
    code_hash bytea NOT NULL,
    sent_at bigint NOT NULL,
    expires_at bigint NOT NULL,
    failed_tries integer NOT NULL DEFAULT 0
);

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
