-- Sign-in by e-mail code and sessions. The gateway makes the code and the session secret and
-- mails the code; these functions keep only salted hashes and decide every rule on the service's
-- clock. They answer with an outcome instead of raising, so that a failed try stays counted.

-- An e-mail address as the service keeps it: lower-case, at most 254 bytes, one "@" with text on
-- both sides, no white space, control or quoting characters (nothing that could change the
-- meaning of a mail header or an SMTP command). NULL when the address is not acceptable.
CREATE OR REPLACE FUNCTION sync_private.normalize_email(p_email text) RETURNS text
LANGUAGE plpgsql IMMUTABLE SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_email text := lower(p_email);
BEGIN
    IF v_email IS NULL OR octet_length(v_email) > 254
        OR v_email !~ '^[^@[:space:][:cntrl:]<>()\[\],;:\\"]+@[^@[:space:][:cntrl:]<>()\[\],;:\\"]+$' THEN
        RETURN NULL;
    END IF;
    RETURN v_email;
END
$$;

-- Stores a new code for the address unless one was sent less than 60 s ago. Outcomes:
-- {"outcome": "SENT", "email", "sentAt"}, {"outcome": "TOO_SOON", "retryAfterMs"},
-- {"outcome": "INVALID_EMAIL"}.
CREATE OR REPLACE FUNCTION sync_auth.issue_code(p_email text, p_code text) RETURNS jsonb
LANGUAGE plpgsql SECURITY DEFINER
SET search_path = pg_catalog, sync_crypto, pg_temp AS $$
DECLARE
    v_email text := sync_private.normalize_email(p_email);
    v_now bigint := sync_private.now_ms();
    v_salt bytea := sync_crypto.gen_random_bytes(16);
    v_sent bigint;
BEGIN
    IF v_email IS NULL THEN
        RETURN jsonb_build_object('outcome', 'INVALID_EMAIL');
    END IF;
    IF p_code IS NULL OR p_code !~ '^[0-9]{6}$' THEN
        RAISE EXCEPTION 'a code has six digits';
    END IF;
    -- One statement decides and writes, so two sends at once cannot both pass.
    INSERT INTO sync_data.login_codes AS c (email, salt, code_hash, sent_at, expires_at, failed_tries)
    VALUES (v_email, v_salt, sync_crypto.digest(v_salt || convert_to(p_code, 'UTF8'), 'sha256'),
            v_now, v_now + 600000, 0)
    ON CONFLICT (email) DO UPDATE
        SET salt = excluded.salt, code_hash = excluded.code_hash, sent_at = excluded.sent_at,
            expires_at = excluded.expires_at, failed_tries = 0
        WHERE c.sent_at <= excluded.sent_at - 60000
    RETURNING c.sent_at INTO v_sent;
    IF NOT FOUND THEN
        SELECT sent_at INTO v_sent FROM sync_data.login_codes WHERE email = v_email;
        RETURN jsonb_build_object('outcome', 'TOO_SOON',
            'retryAfterMs', greatest(v_sent + 60000 - v_now, 1));
    END IF;
    RETURN jsonb_build_object('outcome', 'SENT', 'email', v_email, 'sentAt', v_sent);
END
$$;

-- Takes back a code whose mail could not be sent, so the address may ask again at once.
CREATE OR REPLACE FUNCTION sync_auth.withdraw_code(p_email text, p_sent_at bigint) RETURNS void
LANGUAGE sql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
    DELETE FROM sync_data.login_codes
    WHERE email = sync_private.normalize_email(p_email) AND sent_at = p_sent_at
$$;

-- Checks a code. A code lives 10 minutes and allows 5 tries; the fifth wrong try ends it. The right
-- code is used up, makes the account on first sign-in and opens a session under p_token_hash.
-- Outcomes: {"outcome": "OK", "user": {"id", "email"}, "session": {"id", "expiresAt"}},
-- {"outcome": "INVALID_OTP" | "OTP_EXPIRED" | "TOO_MANY_ATTEMPTS"}.
CREATE OR REPLACE FUNCTION sync_auth.sign_in(p_email text, p_code text, p_token_hash bytea) RETURNS jsonb
LANGUAGE plpgsql SECURITY DEFINER
SET search_path = pg_catalog, sync_crypto, pg_temp AS $$
DECLARE
    v_email text := sync_private.normalize_email(p_email);
    v_now bigint := sync_private.now_ms();
    v_code sync_data.login_codes;
    v_tries integer;
    v_account uuid;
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
    IF v_code.failed_tries >= 5 THEN
        RETURN jsonb_build_object('outcome', 'TOO_MANY_ATTEMPTS');
    END IF;
    IF v_now >= v_code.expires_at THEN
        RETURN jsonb_build_object('outcome', 'OTP_EXPIRED');
    END IF;
    IF p_code IS NULL
        OR sync_crypto.digest(v_code.salt || convert_to(p_code, 'UTF8'), 'sha256') <> v_code.code_hash THEN
        UPDATE sync_data.login_codes SET failed_tries = failed_tries + 1 WHERE email = v_email
        RETURNING failed_tries INTO v_tries;
        RETURN jsonb_build_object('outcome', CASE WHEN v_tries >= 5 THEN 'TOO_MANY_ATTEMPTS' ELSE 'INVALID_OTP' END);
    END IF;

    DELETE FROM sync_data.login_codes WHERE email = v_email;
    SELECT account_id INTO v_account FROM sync_data.account_emails WHERE email = v_email;
    IF NOT FOUND THEN
        v_account := gen_random_uuid();
        INSERT INTO sync_data.accounts (account_id, email, created_at) VALUES (v_account, v_email, v_now);
        INSERT INTO sync_data.account_emails (email, account_id) VALUES (v_email, v_account);
    END IF;
    -- The account's ended sessions go when a new one begins, so they do not pile up.
    DELETE FROM sync_data.sessions WHERE account_id = v_account AND expires_at <= v_now;
    INSERT INTO sync_data.sessions (account_id, session_id, token_hash, created_at, expires_at)
    VALUES (v_account, v_session, p_token_hash, v_now, v_expires);
    RETURN jsonb_build_object('outcome', 'OK',
        'user', jsonb_build_object('id', v_account::text, 'email', v_email),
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
LANGUAGE sql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
    SELECT sync_private.now_ms()
$$;
