-- Helpers of the service's functions. They run inside the SECURITY DEFINER functions of sync_api
-- and sync_auth, as the owner; nobody else may call them. Every input from outside is a jsonb
-- value that they check member by member, with its type, before anything reads it.
--
-- What a request costs: a helper in LANGUAGE sql that reads a table, or that carries a SET clause,
-- is parsed and planned again in every transaction that calls it; one in PL/pgSQL keeps its plans
-- for the connection. So helpers that read tables are PL/pgSQL, and those that only compute a
-- value from built-in functions are LANGUAGE sql without a SET clause, which the planner folds
-- into the calling statement (they name nothing a search path could shadow, and run with the
-- caller's fixed one).

-- The service's clock: wall time of this moment (not of the transaction's start), moved by the
-- test hooks' offset.
CREATE OR REPLACE FUNCTION sync_private.now_ms() RETURNS bigint
LANGUAGE plpgsql VOLATILE SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    RETURN (SELECT floor(extract(epoch FROM clock_timestamp()) * 1000)::bigint + s.clock_offset_ms
            FROM sync_data.service_settings s);
END
$$;

-- Ends the call with an answer for the client: the gateway turns SQLSTATE "QV" + status into
-- that HTTP status and the body {"code": p_code, "message": p_message}. Nothing of the call stays.
CREATE OR REPLACE FUNCTION sync_private.fail(p_status integer, p_code text, p_message text) RETURNS void
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    RAISE EXCEPTION USING ERRCODE = 'QV' || lpad(p_status::text, 3, '0'), MESSAGE = p_code,
        DETAIL = p_message;
END
$$;

-- How an outside text is named in a message: shortened, so a huge key cannot make a huge reply.
CREATE OR REPLACE FUNCTION sync_private.quoted(p_text text) RETURNS text
LANGUAGE sql IMMUTABLE AS $$
    SELECT CASE WHEN length(p_text) > 40 THEN left(p_text, 40) || '…' ELSE p_text END
$$;

-- p_value must be a JSON object with every key of p_required and no key outside p_required and
-- p_optional. p_what names the object in the message: NULL for the request body itself.
CREATE OR REPLACE FUNCTION sync_private.require_members(
    p_value jsonb, p_what text, p_required text[], p_optional text[] DEFAULT '{}')
RETURNS void LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_key text;
BEGIN
    IF jsonb_typeof(p_value) IS DISTINCT FROM 'object' THEN
        PERFORM sync_private.fail(400, 'INVALID_ARGUMENTS',
            coalesce(p_what, 'the body') || ' must be a JSON object');
    END IF;
    -- The usual case in expressions alone; the queries below only name what is wrong.
    IF p_value ?& p_required AND p_value - p_required - p_optional = '{}'::jsonb THEN
        RETURN;
    END IF;
    SELECT name INTO v_key FROM unnest(p_required) AS name WHERE NOT p_value ? name LIMIT 1;
    IF FOUND THEN
        PERFORM sync_private.fail(400, 'INVALID_ARGUMENTS', CASE WHEN p_what IS NULL
            THEN format('missing argument %s', v_key) ELSE format('missing member %s.%s', p_what, v_key) END);
    END IF;
    SELECT key INTO v_key FROM jsonb_object_keys(p_value) AS key
    WHERE key <> ALL (p_required) AND key <> ALL (p_optional) ORDER BY key LIMIT 1;
    IF FOUND THEN
        PERFORM sync_private.fail(400, 'INVALID_ARGUMENTS', CASE WHEN p_what IS NULL
            THEN format('unexpected argument %s', sync_private.quoted(v_key))
            ELSE format('unexpected member %s.%s', p_what, sync_private.quoted(v_key)) END);
    END IF;
END
$$;

CREATE OR REPLACE FUNCTION sync_private.string_member(p_value jsonb, p_key text, p_what text) RETURNS text
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    IF jsonb_typeof(p_value -> p_key) IS DISTINCT FROM 'string' THEN
        PERFORM sync_private.fail(400, 'INVALID_ARGUMENTS', p_what || ' must be a string');
    END IF;
    RETURN p_value ->> p_key;
END
$$;

-- A device id: a UUID in the lower-case hyphenated form the clients write, nothing else, so the
-- id a client compares byte for byte comes back as it sent it.
CREATE OR REPLACE FUNCTION sync_private.uuid_member(p_value jsonb, p_key text, p_what text) RETURNS uuid
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_text text := sync_private.string_member(p_value, p_key, p_what);
BEGIN
    IF v_text !~ '^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$' THEN
        PERFORM sync_private.fail(400, 'INVALID_ARGUMENTS', p_what || ' must be a lower-case UUID');
    END IF;
    RETURN v_text::uuid;
END
$$;

-- An envelope as the clients seal it: {"v": 1, "nonce": 12 bytes, "ciphertext": at least the
-- 16-byte tag}, both in padded standard base64. The service cannot open it; it only refuses
-- what no client would send, and anything longer than p_max_ciphertext characters.
CREATE OR REPLACE FUNCTION sync_private.check_envelope(p_value jsonb, p_what text, p_max_ciphertext integer)
RETURNS void LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_ciphertext text;
BEGIN
    PERFORM sync_private.require_members(p_value, p_what, ARRAY['ciphertext', 'nonce', 'v']);
    IF jsonb_typeof(p_value -> 'v') IS DISTINCT FROM 'number' OR (p_value -> 'v')::text <> '1' THEN
        PERFORM sync_private.fail(400, 'INVALID_ARGUMENTS', p_what || '.v must be 1');
    END IF;
    IF sync_private.string_member(p_value, 'nonce', p_what || '.nonce') !~ '^[A-Za-z0-9+/]{16}$' THEN
        PERFORM sync_private.fail(400, 'INVALID_ARGUMENTS', p_what || '.nonce must be 12 bytes in base64');
    END IF;
    v_ciphertext := sync_private.string_member(p_value, 'ciphertext', p_what || '.ciphertext');
    IF length(v_ciphertext) > p_max_ciphertext THEN
        PERFORM sync_private.fail(400, 'INVALID_ARGUMENTS', p_what || '.ciphertext is too long');
    END IF;
    IF length(v_ciphertext) < 24 OR length(v_ciphertext) % 4 <> 0
        OR v_ciphertext !~ '^[A-Za-z0-9+/]*={0,2}$' THEN
        PERFORM sync_private.fail(400, 'INVALID_ARGUMENTS', p_what || '.ciphertext must be base64');
    END IF;
END
$$;

-- Checks a bearer that the gateway has verified: its expiry on the service's clock, and that the
-- session it was issued for still exists (a sign-out ends every bearer of the session at once).
-- Returns the time of the check.
CREATE OR REPLACE FUNCTION sync_private.require_bearer(p_account uuid, p_session uuid, p_expires bigint)
RETURNS bigint LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_now bigint := sync_private.now_ms();
BEGIN
    IF p_expires IS NULL OR p_expires <= v_now / 1000 THEN
        PERFORM sync_private.fail(401, 'TOKEN_EXPIRED', 'The bearer token has expired');
    END IF;
    PERFORM 1 FROM sync_data.sessions
    WHERE account_id = p_account AND session_id = p_session AND expires_at > v_now;
    IF NOT FOUND THEN
        PERFORM sync_private.fail(401, 'SESSION_ENDED', 'The session of this bearer token has ended');
    END IF;
    RETURN v_now;
END
$$;

-- The start of every REST function of an account: the bearer's checks, then the body's arguments,
-- which must be exactly p_arguments. Returns the time of the call.
CREATE OR REPLACE FUNCTION sync_private.begin_call(
    p_account uuid, p_session uuid, p_expires bigint, p_args jsonb, p_arguments text[])
RETURNS bigint LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_now bigint := sync_private.require_bearer(p_account, p_session, p_expires);
BEGIN
    PERFORM sync_private.require_members(p_args, NULL, p_arguments);
    RETURN v_now;
END
$$;

-- Counts p_bytes more (or fewer) against the account's quota and the service's storage; the
-- caller holds the account row. Growing past either limit ends the call with the quota answer
-- the clients know.
CREATE OR REPLACE FUNCTION sync_private.reserve_storage(p_account uuid, p_bytes bigint) RETURNS void
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_settings sync_data.service_settings;
    v_used bigint;
    v_limit bigint;
BEGIN
    IF p_bytes = 0 THEN
        RETURN;
    END IF;
    SELECT * INTO v_settings FROM sync_data.service_settings;
    IF p_bytes > 0 AND v_settings.storage_closed THEN
        PERFORM sync_private.fail(507, 'QUOTA_REACHED', 'Project cloud quota reached');
    END IF;
    UPDATE sync_data.accounts SET stored_bytes = greatest(stored_bytes + p_bytes, 0)
    WHERE account_id = p_account
    RETURNING stored_bytes, coalesce(quota_bytes, v_settings.account_quota_bytes) INTO v_used, v_limit;
    IF p_bytes > 0 AND v_limit IS NOT NULL AND v_used > v_limit THEN
        PERFORM sync_private.fail(507, 'QUOTA_REACHED', 'Cloud quota reached');
    END IF;
END
$$;

-- A time as the clients show it: ISO 8601 in UTC with milliseconds.
CREATE OR REPLACE FUNCTION sync_private.iso_time(p_ms bigint) RETURNS text
LANGUAGE sql STABLE AS $$
    SELECT to_char(to_timestamp(p_ms / 1000.0) AT TIME ZONE 'UTC', 'YYYY-MM-DD"T"HH24:MI:SS.MS"Z"')
$$;

CREATE OR REPLACE FUNCTION sync_private.boolean_member(p_value jsonb, p_key text, p_what text) RETURNS boolean
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    IF jsonb_typeof(p_value -> p_key) IS DISTINCT FROM 'boolean' THEN
        PERFORM sync_private.fail(400, 'INVALID_ARGUMENTS', p_what || ' must be true or false');
    END IF;
    RETURN (p_value -> p_key)::boolean;
END
$$;

-- A whole JSON number from p_low to p_high (no fraction, no exponent).
CREATE OR REPLACE FUNCTION sync_private.integer_member(
    p_value jsonb, p_key text, p_what text, p_low bigint, p_high bigint)
RETURNS bigint LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_text text;
BEGIN
    IF jsonb_typeof(p_value -> p_key) IS DISTINCT FROM 'number' THEN
        PERFORM sync_private.fail(400, 'INVALID_ARGUMENTS', p_what || ' must be a number');
    END IF;
    v_text := (p_value -> p_key)::text;
    IF v_text !~ '^-?[0-9]{1,19}$' OR v_text::numeric NOT BETWEEN p_low AND p_high THEN
        PERFORM sync_private.fail(400, 'INVALID_ARGUMENTS',
            format('%s must be a whole number from %s to %s', p_what, p_low, p_high));
    END IF;
    RETURN v_text::bigint;
END
$$;

-- A cursor as the service hands them out: a decimal text of a signed 64-bit value, at least 0.
CREATE OR REPLACE FUNCTION sync_private.cursor_member(p_value jsonb, p_key text, p_what text) RETURNS bigint
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_text text := sync_private.string_member(p_value, p_key, p_what);
BEGIN
    IF v_text !~ '^[0-9]{1,19}$' OR v_text::numeric > 9223372036854775807 THEN
        PERFORM sync_private.fail(400, 'INVALID_ARGUMENTS', p_what || ' must be a cursor in decimal digits');
    END IF;
    RETURN v_text::bigint;
END
$$;

-- A content digest: 64 lower-case hexadecimal digits, the keyed fingerprint the clients send in
-- place of a content's own fingerprint.
CREATE OR REPLACE FUNCTION sync_private.digest_member(p_value jsonb, p_key text, p_what text) RETURNS text
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_text text := sync_private.string_member(p_value, p_key, p_what);
BEGIN
    IF v_text !~ '^[0-9a-f]{64}$' THEN
        PERFORM sync_private.fail(400, 'INVALID_ARGUMENTS', p_what || ' must be 64 lower-case hexadecimal digits');
    END IF;
    RETURN v_text;
END
$$;
