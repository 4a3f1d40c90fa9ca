-- Sign-in by e-mail code and sessions. The gateway makes the code and the session secret and
-- mails the code; these functions keep only salted hashes and decide every rule on the service's
-- clock. They answer with an outcome instead of raising, so that a failed try stays counted.

-- An e-mail address as the service writes it (where a code is mailed, an account's address): in NFC
-- with its ASCII letters in lower case, at most 254 bytes, one "@" with text on both sides, no
-- white space, control or quoting characters (nothing that could change the meaning of a mail
-- header or an SMTP command). NULL when the address is not acceptable. Other letters keep their
-- case: the address is mailed to, and a mailbox's name is the mailbox's own.
CREATE OR REPLACE FUNCTION sync_private.normalize_email(p_email text) RETURNS text
LANGUAGE plpgsql IMMUTABLE SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_email text := lower(normalize(p_email, NFC) COLLATE "C");
BEGIN
    IF v_email IS NULL OR octet_length(v_email) > 254
        OR v_email !~ '^[^@[:space:][:cntrl:]<>()\[\],;:\\"]+@[^@[:space:][:cntrl:]<>()\[\],;:\\"]+$' THEN
        RETURN NULL;
    END IF;
    RETURN v_email;
END
$$;

-- The key of an address, which makes its case forms one account with one limit, the same on every
-- cluster whatever locale it runs in (the case mappings are those of ICU's root locale); NULL when
-- the address is not acceptable. The two parts fold apart, since they are told apart by different
-- systems:
-- - The domain is what DNS resolves, through IDNA's mapping: it is lowered, in NFC, with "Σ" taken
--   as "σ" first (the final-sigma rule of lower() would make it "ς" at the end of a word). That
--   joins "Ä" with "ä" but keeps apart what IDNA keeps apart ("ı" and "i", "ß" and "ss", "ς" and
--   "σ"): two domains that may be two owners' never share a key.
-- - The local part is the mailbox's own; it is folded fully (lower, upper, then lower again, in
--   NFC), which joins "ß", "ẞ", "SS" and "ss", and "Σ", "σ" and "ς", save that the dotless "ı"
--   stays apart from "i": it stands in as a space, which no address holds, through the upper step.
-- Addresses that share a key share one account, and its codes are mailed to the account's own
-- address only, so no other mailbox gets in through a case form.
CREATE OR REPLACE FUNCTION sync_private.email_key(p_email text) RETURNS text
LANGUAGE plpgsql IMMUTABLE SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_email text := sync_private.normalize_email(p_email);
    v_local text COLLATE sync_private.unicode_root := split_part(v_email, '@', 1);
    v_domain text COLLATE sync_private.unicode_root := split_part(v_email, '@', 2);
BEGIN
    IF v_email IS NULL THEN
        RETURN NULL;
    END IF;
    v_local := upper(replace(lower(v_local), 'ı', ' '));
    RETURN normalize(replace(lower(v_local), ' ', 'ı'), NFC) || '@'
        || normalize(lower(replace(v_domain, 'Σ', 'σ')), NFC);
END
$$;

-- The key the service keeps an address under: its fold (email_key), with one exception left from
-- before addresses were folded. An address was kept then as lower() made it, so two accounts could
-- hold two case forms of one address; when the fold came, only one of them could move to it (see
-- fold_kept_addresses). The other keeps its old key, and this finds it again by the forms of the
-- address that made that key, so neither account is lost.
CREATE OR REPLACE FUNCTION sync_private.address_key(p_email text) RETURNS text
LANGUAGE plpgsql STABLE SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_email text := lower(p_email);
BEGIN
    IF v_email IS DISTINCT FROM sync_private.email_key(p_email) THEN
        PERFORM 1 FROM sync_data.account_emails WHERE email = v_email;
        IF FOUND THEN
            RETURN v_email;
        END IF;
    END IF;
    RETURN sync_private.email_key(p_email);
END
$$;

-- Puts the addresses kept before they were folded under their fold. Where two accounts fold
-- alike (one address signed in under two case forms), the one already under the fold keeps it,
-- else the oldest; the others keep their keys (see address_key). Codes on their way under an
-- unfolded key are dropped: a new one can be asked for at once. Run by install.sql; changes
-- nothing once every address is folded.
CREATE OR REPLACE FUNCTION sync_private.fold_kept_addresses() RETURNS integer
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_moved integer;
BEGIN
    -- Gateways go on signing addresses in through the functions of the version before until the
    -- install commits. From here their writes wait for that (one that holds a code this drops is
    -- ended by the deadlock check instead), so none leaves an unfolded key behind the move.
    LOCK TABLE sync_data.account_emails, sync_data.login_codes IN SHARE ROW EXCLUSIVE MODE;
    WITH unfolded AS (
        SELECT e.email, sync_private.email_key(e.email) AS folded, a.created_at
        FROM sync_data.account_emails e JOIN sync_data.accounts a ON a.account_id = e.account_id
        WHERE e.email IS DISTINCT FROM sync_private.email_key(e.email)
          AND sync_private.email_key(e.email) IS NOT NULL
    ), chosen AS (
        SELECT DISTINCT ON (u.folded) u.email, u.folded FROM unfolded u
        WHERE NOT EXISTS (SELECT 1 FROM sync_data.account_emails t WHERE t.email = u.folded)
        ORDER BY u.folded, u.created_at, u.email
    ), moved AS (
        -- A key is moved by a delete and an insert, which a table distributed by it also allows.
        DELETE FROM sync_data.account_emails e USING chosen c WHERE e.email = c.email
        RETURNING c.folded, e.account_id
    )
    INSERT INTO sync_data.account_emails (email, account_id) SELECT folded, account_id FROM moved;
    GET DIAGNOSTICS v_moved = ROW_COUNT;
    DELETE FROM sync_data.login_codes c
    WHERE c.email IS DISTINCT FROM sync_private.email_key(c.email)
      AND NOT EXISTS (SELECT 1 FROM sync_data.account_emails e WHERE e.email = c.email);
    RETURN v_moved;
END
$$;

-- Stores a new code for the address unless one was sent less than 60 s ago. The code of an
-- existing account goes to the account's own address. Outcomes: {"outcome": "SENT", "email" (where
-- to mail it), "sentAt"}, {"outcome": "TOO_SOON", "retryAfterMs"}, {"outcome": "INVALID_EMAIL"}.
CREATE OR REPLACE FUNCTION sync_auth.issue_code(p_email text, p_code text) RETURNS jsonb
LANGUAGE plpgsql SECURITY DEFINER
SET search_path = pg_catalog, sync_crypto, pg_temp AS $$
DECLARE
    v_address text := sync_private.normalize_email(p_email);
    v_email text;
    v_account uuid;
    v_now bigint := sync_private.now_ms();
    v_salt bytea := sync_crypto.gen_random_bytes(16);
    v_sent bigint;
BEGIN
    IF v_address IS NULL THEN
        RETURN jsonb_build_object('outcome', 'INVALID_EMAIL');
    END IF;
    IF p_code IS NULL OR p_code !~ '^[0-9]{6}$' THEN
        RAISE EXCEPTION 'a code has six digits';
    END IF;
    v_email := sync_private.address_key(p_email);
    SELECT account_id INTO v_account FROM sync_data.account_emails WHERE email = v_email;
    IF FOUND THEN
        SELECT email INTO v_address FROM sync_data.accounts WHERE account_id = v_account;
    END IF;
    -- One statement decides and writes, so two sends at once cannot both pass. The failed tries
    -- of the address stay as they are: a new code does not start them over.
    INSERT INTO sync_data.login_codes AS c (email, address, salt, code_hash, sent_at, expires_at, failed_tries)
    VALUES (v_email, v_address, v_salt, sync_crypto.digest(v_salt || convert_to(p_code, 'UTF8'), 'sha256'),
            v_now, v_now + 600000, 0)
    ON CONFLICT (email) DO UPDATE
        SET address = excluded.address, salt = excluded.salt, code_hash = excluded.code_hash,
            sent_at = excluded.sent_at, expires_at = excluded.expires_at, failed_tries = 0
        WHERE c.sent_at <= excluded.sent_at - 60000
    RETURNING c.sent_at INTO v_sent;
    IF NOT FOUND THEN
        SELECT sent_at INTO v_sent FROM sync_data.login_codes WHERE email = v_email;
        RETURN jsonb_build_object('outcome', 'TOO_SOON',
            'retryAfterMs', greatest(v_sent + 60000 - v_now, 1));
    END IF;
    RETURN jsonb_build_object('outcome', 'SENT', 'email', v_address, 'sentAt', v_sent);
END
$$;

-- Takes back a code whose mail could not be sent (p_email: where it was to go), so the address may
-- ask again at once; its failed tries stay.
CREATE OR REPLACE FUNCTION sync_auth.withdraw_code(p_email text, p_sent_at bigint) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_email text := sync_private.address_key(p_email);
BEGIN
    UPDATE sync_data.login_codes SET expires_at = least(expires_at, sent_at), sent_at = sent_at - 60000
    WHERE email = v_email AND sent_at = p_sent_at;
END
$$;

-- The address's sign-in after a failed try, with the limits on guessing its codes: a code allows 5
-- tries (the fifth wrong one ends it); an address 10 failed tries within any hour, whatever codes
-- they were for (the times of its last ten are kept: once there are ten within an hour, no try
-- counts until the oldest of them is an hour old); and after 100 failed tries in a row (no sign-in
-- between) each further one pauses the address, the 101st for 1 minute, each next one twice as
-- long, up to a day. While the address is paused no try is checked or counted, so even the right
-- code is refused. That leaves about 110 guesses in the first two days and one a day after that.
CREATE OR REPLACE FUNCTION sync_private.after_failed_try(p_code sync_data.login_codes, p_now bigint)
RETURNS sync_data.login_codes LANGUAGE plpgsql IMMUTABLE SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_code sync_data.login_codes := p_code;
    v_times bigint[] := p_code.recent_failures || p_now;
BEGIN
    v_code.failed_tries := v_code.failed_tries + 1;
    v_code.recent_failures := v_times[greatest(cardinality(v_times) - 9, 1):cardinality(v_times)];
    IF cardinality(v_code.recent_failures) = 10 THEN
        v_code.paused_until := greatest(v_code.paused_until, v_code.recent_failures[1] + 3600000);
    END IF;
    v_code.failures_in_row := v_code.failures_in_row + 1;
    IF v_code.failures_in_row > 100 THEN
        v_code.paused_until := greatest(v_code.paused_until,
            p_now + least(60000::bigint << least(v_code.failures_in_row - 101, 20), 86400000));
    END IF;
    RETURN v_code;
END
$$;

-- Checks a code. A code lives 10 minutes; it and its address allow the tries above. The right
-- code is used up, makes the account on first sign-in (with the address the code was mailed to)
-- and opens a session under p_token_hash. Outcomes: {"outcome": "OK", "user": {"id", "email"},
-- "session": {"id", "expiresAt"}}, {"outcome": "INVALID_OTP" | "OTP_EXPIRED" | "TOO_MANY_ATTEMPTS"}.
CREATE OR REPLACE FUNCTION sync_auth.sign_in(p_email text, p_code text, p_token_hash bytea) RETURNS jsonb
LANGUAGE plpgsql SECURITY DEFINER
SET search_path = pg_catalog, sync_crypto, pg_temp AS $$
DECLARE
    v_email text := sync_private.address_key(p_email);
    v_now bigint := sync_private.now_ms();
    v_code sync_data.login_codes;
    v_account uuid;
    v_address text;
    v_session uuid := gen_random_uuid();
    v_expires bigint := v_now + 2592000000;  -- 30 days
BEGIN
    IF octet_length(p_token_hash) IS DISTINCT FROM 32 THEN
        RAISE EXCEPTION 'a session token hash is 32 bytes';
    END IF;
    -- The row lock puts concurrent tries of one address in a line.
    SELECT * INTO v_code FROM sync_data.login_codes WHERE email = v_email FOR UPDATE;
    IF NOT FOUND THEN
        RETURN jsonb_build_object('outcome', 'INVALID_OTP');
    END IF;
    IF v_code.failed_tries >= 5 OR v_now < v_code.paused_until THEN
        RETURN jsonb_build_object('outcome', 'TOO_MANY_ATTEMPTS');
    END IF;
    IF v_now >= v_code.expires_at THEN
        RETURN jsonb_build_object('outcome', 'OTP_EXPIRED');
    END IF;
    IF p_code IS NULL
        OR sync_crypto.digest(v_code.salt || convert_to(p_code, 'UTF8'), 'sha256') <> v_code.code_hash THEN
        v_code := sync_private.after_failed_try(v_code, v_now);
        UPDATE sync_data.login_codes
        SET failed_tries = v_code.failed_tries, recent_failures = v_code.recent_failures,
            failures_in_row = v_code.failures_in_row, paused_until = v_code.paused_until
        WHERE email = v_email;
        RETURN jsonb_build_object('outcome', CASE WHEN v_code.failed_tries >= 5 OR v_now < v_code.paused_until
                                                  THEN 'TOO_MANY_ATTEMPTS' ELSE 'INVALID_OTP' END);
    END IF;

    DELETE FROM sync_data.login_codes WHERE email = v_email;
    SELECT account_id INTO v_account FROM sync_data.account_emails WHERE email = v_email;
    IF NOT FOUND THEN
        v_account := gen_random_uuid();
        v_address := coalesce(v_code.address, sync_private.normalize_email(p_email));
        INSERT INTO sync_data.accounts (account_id, email, created_at) VALUES (v_account, v_address, v_now);
        INSERT INTO sync_data.account_emails (email, account_id) VALUES (v_email, v_account);
    ELSE
        SELECT email INTO v_address FROM sync_data.accounts WHERE account_id = v_account;
    END IF;
    -- The account's ended sessions go when a new one begins, so they do not pile up.
    DELETE FROM sync_data.sessions WHERE account_id = v_account AND expires_at <= v_now;
    INSERT INTO sync_data.sessions (account_id, session_id, token_hash, created_at, expires_at)
    VALUES (v_account, v_session, p_token_hash, v_now, v_expires);
    RETURN jsonb_build_object('outcome', 'OK',
        'user', jsonb_build_object('id', v_account::text, 'email', v_address),
        'session', jsonb_build_object('id', v_session::text, 'expiresAt', v_expires));
END
$$;

-- The session of a cookie, or NULL: {"user": {"id", "email"}, "session": {"id", "expiresAt"},
-- "now"}. A session in use is renewed to 30 days, at most once a day.
CREATE OR REPLACE FUNCTION sync_auth.get_session(p_account uuid, p_token_hash bytea) RETURNS jsonb
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_now bigint := sync_private.now_ms();
    v_session uuid;
    v_expires bigint;
    v_email text;
BEGIN
    SELECT session_id, expires_at INTO v_session, v_expires FROM sync_data.sessions
    WHERE account_id = p_account AND token_hash = p_token_hash AND expires_at > v_now;
    IF NOT FOUND THEN
        RETURN NULL;
    END IF;
    IF v_expires - v_now < 2505600000 THEN  -- 29 days
        v_expires := v_now + 2592000000;
        UPDATE sync_data.sessions SET expires_at = v_expires
        WHERE account_id = p_account AND session_id = v_session;
    END IF;
    SELECT email INTO v_email FROM sync_data.accounts WHERE account_id = p_account;
    RETURN jsonb_build_object('user', jsonb_build_object('id', p_account::text, 'email', v_email),
        'session', jsonb_build_object('id', v_session::text, 'expiresAt', v_expires), 'now', v_now);
END
$$;

-- Ends the session of a cookie; true when there was one.
CREATE OR REPLACE FUNCTION sync_auth.end_session(p_account uuid, p_token_hash bytea) RETURNS boolean
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    DELETE FROM sync_data.sessions WHERE account_id = p_account AND token_hash = p_token_hash;
    RETURN FOUND;
END
$$;

-- The service's clock, for the times of the bearers the gateway signs.
CREATE OR REPLACE FUNCTION sync_auth.now_ms() RETURNS bigint
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    RETURN sync_private.now_ms();
END
$$;
