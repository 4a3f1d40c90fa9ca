-- "clipboard_pairing_v2": QR pairing of a desktop and a phone, and the data requests of a device
-- that holds a temporary grant ("/grant/data").
--
-- Every request is {p_key, p_mac, p_nonce, p_path, p_raw, p_time}: p_raw the JSON text of the body,
-- p_mac the HMAC-SHA-256 of the canonical text [request label, environment, path, time, nonce,
-- hex SHA-256 of p_raw] under the key the signing side registered (the desktop with "/pair/create",
-- the phone with "/pair/join", both sending it as p_key). A request outside five minutes of the
-- service's clock, or with a nonce the pairing has seen, is refused. Failures answer
-- {"error": code, "message"}.
--
-- The sides: "/pair/create" (desktop) opens a pairing; "/pair/join" (phone, with the proof that
-- it read the QR code) settles the decision; "/pair/hello" (phone) gives the phone's proof of the
-- transcript; "/pair/select" answers a "choose-source" decision; "/pair/confirm" from each side;
-- "/pair/key" from the source seals the recovery key for the target; "/pair/finish" from the
-- target; "/pair/state" reads; "/pair/cancel" ends an open pairing. The pairing is "consumed" once
-- the desktop has its part: at the source's key when the phone is the target, at the desktop's
-- finish when the desktop is. A temporary decision then makes a grant of 24 hours for the target.

CREATE OR REPLACE FUNCTION sync_private.pairing_life_ms() RETURNS bigint
LANGUAGE sql IMMUTABLE AS $$ SELECT 300000::bigint $$;

-- How far a request's time may lie from the service's clock; its nonce is kept twice as long.
CREATE OR REPLACE FUNCTION sync_private.request_window_ms() RETURNS bigint
LANGUAGE sql IMMUTABLE AS $$ SELECT 300000::bigint $$;

CREATE OR REPLACE FUNCTION sync_private.grant_life_ms() RETURNS bigint
LANGUAGE sql IMMUTABLE AS $$ SELECT 86400000::bigint $$;

CREATE OR REPLACE FUNCTION sync_private.cloud_constant(p_name text) RETURNS text
LANGUAGE plpgsql STABLE SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    RETURN (SELECT value FROM sync_data.cloud_constants WHERE name = p_name);
END
$$;

-- Ends the call with a pairing failure: the gateway answers {"error": p_code, "message"}.
CREATE OR REPLACE FUNCTION sync_private.pair_fail(p_status integer, p_code text, p_message text) RETURNS void
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    PERFORM sync_private.fail(p_status, p_code, p_message);
END
$$;

-- The bytes of a base64url text without padding, only in its canonical form (no padding, zero
-- trailing bits), and of p_bytes bytes; NULL otherwise.
CREATE OR REPLACE FUNCTION sync_private.b64u_bytes(p_text text, p_bytes integer) RETURNS bytea
LANGUAGE plpgsql IMMUTABLE SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_bytes bytea;
BEGIN
    IF p_text IS NULL OR p_text !~ '^[A-Za-z0-9_-]*$' OR length(p_text) <> (p_bytes * 4 + 2) / 3 THEN
        RETURN NULL;
    END IF;
    v_bytes := decode(translate(p_text, '-_', '+/') || repeat('=', (4 - length(p_text) % 4) % 4), 'base64');
    IF rtrim(translate(replace(encode(v_bytes, 'base64'), E'\n', ''), '+/', '-_'), '=') <> p_text THEN
        RETURN NULL;
    END IF;
    RETURN v_bytes;
END
$$;

CREATE OR REPLACE FUNCTION sync_private.b64u_member(p_value jsonb, p_key text, p_bytes integer) RETURNS text
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_text text;
BEGIN
    IF jsonb_typeof(p_value -> p_key) IS DISTINCT FROM 'string' THEN
        PERFORM sync_private.pair_fail(400, 'INVALID_REQUEST', p_key || ' must be a string');
    END IF;
    v_text := p_value ->> p_key;
    IF sync_private.b64u_bytes(v_text, p_bytes) IS NULL THEN
        PERFORM sync_private.pair_fail(400, 'INVALID_REQUEST',
            format('%s must be %s bytes in base64url without padding', p_key, p_bytes));
    END IF;
    RETURN v_text;
END
$$;

-- A raw P-256 public key as the sides export it: 65 bytes, the uncompressed form.
CREATE OR REPLACE FUNCTION sync_private.public_key_member(p_value jsonb, p_key text) RETURNS text
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_text text := sync_private.b64u_member(p_value, p_key, 65);
BEGIN
    IF get_byte(sync_private.b64u_bytes(v_text, 65), 0) <> 4 THEN
        PERFORM sync_private.pair_fail(400, 'INVALID_REQUEST', p_key || ' must be an uncompressed P-256 key');
    END IF;
    RETURN v_text;
END
$$;

CREATE OR REPLACE FUNCTION sync_private.hex_member(p_value jsonb, p_key text) RETURNS text
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    IF jsonb_typeof(p_value -> p_key) IS DISTINCT FROM 'string' OR p_value ->> p_key !~ '^[0-9a-f]{64}$' THEN
        PERFORM sync_private.pair_fail(400, 'INVALID_REQUEST', p_key || ' must be 64 lower-case hexadecimal digits');
    END IF;
    RETURN p_value ->> p_key;
END
$$;

-- The members of a body, exactly these, as a pairing failure.
CREATE OR REPLACE FUNCTION sync_private.pair_members(p_body jsonb, p_members text[]) RETURNS void
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    IF jsonb_typeof(p_body) IS DISTINCT FROM 'object'
        OR EXISTS (SELECT 1 FROM unnest(p_members) AS m WHERE NOT p_body ? m)
        OR EXISTS (SELECT 1 FROM jsonb_object_keys(p_body) AS k WHERE k <> ALL (p_members)) THEN
        PERFORM sync_private.pair_fail(400, 'INVALID_REQUEST',
            'the body must hold exactly ' || array_to_string(p_members, ', '));
    END IF;
END
$$;

-- One side as it registers: {deviceId, ownerId, hasKey, publicKey, signingKey, tokenHash}.
CREATE OR REPLACE FUNCTION sync_private.pair_side(p_body jsonb, p_account uuid) RETURNS jsonb
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_owner uuid;
BEGIN
    IF jsonb_typeof(p_body -> 'hasKey') IS DISTINCT FROM 'boolean' THEN
        PERFORM sync_private.pair_fail(400, 'INVALID_REQUEST', 'hasKey must be true or false');
    END IF;
    IF jsonb_typeof(p_body -> 'deviceId') IS DISTINCT FROM 'string'
        OR p_body ->> 'deviceId' !~ '^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$' THEN
        PERFORM sync_private.pair_fail(400, 'INVALID_REQUEST', 'deviceId must be a lower-case UUID');
    END IF;
    IF jsonb_typeof(p_body -> 'ownerId') = 'string'
        AND p_body ->> 'ownerId' ~ '^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$' THEN
        v_owner := (p_body ->> 'ownerId')::uuid;
    ELSIF jsonb_typeof(p_body -> 'ownerId') IS DISTINCT FROM 'null' THEN
        PERFORM sync_private.pair_fail(400, 'INVALID_REQUEST', 'ownerId must be an account id or null');
    END IF;
    -- A side names the account of its own login, or none without one.
    IF v_owner IS DISTINCT FROM p_account THEN
        PERFORM sync_private.pair_fail(403, 'INVALID_LOGIN', 'ownerId is not the account of this login');
    END IF;
    RETURN jsonb_build_object('deviceId', p_body -> 'deviceId', 'ownerId', p_body -> 'ownerId',
        'hasKey', p_body -> 'hasKey', 'publicKey', sync_private.public_key_member(p_body, 'publicKey'),
        'signingKey', sync_private.public_key_member(p_body, 'signingKey'),
        'tokenHash', sync_private.hex_member(p_body, 'tokenHash'));
END
$$;

-- The decision once both sides are known. A side is ready when it is signed in with the key.
-- Both ready: "noop" for one account, else "choose-source". One ready: it is the source; the
-- other joins it with the key ("permanent-key") when it is signed in to the same account, else
-- with a temporary grant. Neither: "blocked".
CREATE OR REPLACE FUNCTION sync_private.pair_decision(p_desktop jsonb, p_phone jsonb, p_source text)
RETURNS jsonb LANGUAGE plpgsql IMMUTABLE SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_ready_desktop boolean := p_desktop ->> 'ownerId' IS NOT NULL AND (p_desktop -> 'hasKey')::boolean;
    v_ready_phone boolean := p_phone ->> 'ownerId' IS NOT NULL AND (p_phone -> 'hasKey')::boolean;
    v_kind text;
    v_source text := p_source;
    v_from jsonb;
    v_to jsonb;
BEGIN
    IF v_ready_desktop AND v_ready_phone AND p_source IS NULL THEN
        v_kind := CASE WHEN p_desktop -> 'ownerId' = p_phone -> 'ownerId' THEN 'noop' ELSE 'choose-source' END;
        RETURN jsonb_build_object('kind', v_kind, 'source', NULL, 'target', NULL, 'ownerId', NULL,
            'sourceDeviceId', NULL, 'targetDeviceId', NULL, 'targetOwnerId', NULL);
    END IF;
    IF NOT (v_ready_desktop OR v_ready_phone) THEN
        RETURN jsonb_build_object('kind', 'blocked', 'source', NULL, 'target', NULL, 'ownerId', NULL,
            'sourceDeviceId', NULL, 'targetDeviceId', NULL, 'targetOwnerId', NULL);
    END IF;
    v_source := coalesce(v_source, CASE WHEN v_ready_desktop THEN 'desktop' ELSE 'phone' END);
    v_from := CASE WHEN v_source = 'desktop' THEN p_desktop ELSE p_phone END;
    v_to := CASE WHEN v_source = 'desktop' THEN p_phone ELSE p_desktop END;
    v_kind := CASE WHEN v_to -> 'ownerId' = v_from -> 'ownerId' THEN 'permanent-key' ELSE 'temporary' END;
    RETURN jsonb_build_object('kind', v_kind, 'source', v_source,
        'target', CASE WHEN v_source = 'desktop' THEN 'phone' ELSE 'desktop' END,
        'ownerId', v_from -> 'ownerId', 'sourceDeviceId', v_from -> 'deviceId',
        'targetDeviceId', v_to -> 'deviceId', 'targetOwnerId', v_to -> 'ownerId');
END
$$;

-- The pairing's state as both sides read it.
CREATE OR REPLACE FUNCTION sync_private.pair_state(p_pairing sync_data.pairings) RETURNS jsonb
LANGUAGE plpgsql STABLE SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_pair text := p_pairing.pair_id;
    v_account uuid := (p_pairing.decision ->> 'ownerId')::uuid;
    v_vault jsonb;
    v_state jsonb;
BEGIN
    v_state := jsonb_build_object('version', 2, 'environment', sync_private.cloud_constant('environment'),
        'id', v_pair, 'revision', p_pairing.revision, 'state', p_pairing.state,
        'expiresAt', p_pairing.expires_at, 'desktop', p_pairing.desktop,
        'confirmations', jsonb_build_object('desktop', p_pairing.confirmed_desktop,
                                            'phone', p_pairing.confirmed_phone));
    IF p_pairing.phone IS NOT NULL THEN
        v_state := v_state || jsonb_build_object('phone', p_pairing.phone, 'decision', p_pairing.decision);
    END IF;
    IF p_pairing.hello IS NOT NULL THEN
        v_state := v_state || jsonb_build_object('hello', p_pairing.hello);
    END IF;
    IF p_pairing.envelope IS NOT NULL THEN
        v_state := v_state || jsonb_build_object('envelope', p_pairing.envelope);
    END IF;
    IF v_account IS NOT NULL THEN
        SELECT check_value INTO v_vault FROM sync_data.vaults WHERE account_id = v_account;
        IF FOUND THEN
            v_state := v_state || jsonb_build_object('vault', v_vault);
        END IF;
    END IF;
    IF p_pairing.grant_expires_at IS NOT NULL THEN
        v_state := v_state || jsonb_build_object('receipt', jsonb_build_object('expiresAt', p_pairing.grant_expires_at));
    END IF;
    RETURN v_state;
END
$$;

-- Checks the signature and the nonce of a request of the pairing p_pair under p_key.
CREATE OR REPLACE FUNCTION sync_private.check_signed(
    p_pair text, p_key bytea, p_path text, p_time bigint, p_nonce text, p_raw text, p_mac text, p_now bigint)
RETURNS void LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_pair text := p_pair;
    v_canonical text;
    v_mac bytea := sync_private.b64u_bytes(p_mac, 32);
BEGIN
    v_canonical := '[' || to_json(sync_private.cloud_constant('request_label'))::text || ','
        || to_json(sync_private.cloud_constant('environment'))::text || ',' || to_json(p_path)::text || ','
        || p_time::text || ',' || to_json(p_nonce)::text || ','
        || to_json(encode(sync_crypto.digest(convert_to(p_raw, 'UTF8'), 'sha256'), 'hex'))::text || ']';
    -- Digests of both sides are compared, so the time taken tells nothing of the right MAC.
    IF v_mac IS NULL OR p_key IS NULL
        OR sync_crypto.digest(sync_crypto.hmac(convert_to(v_canonical, 'UTF8'), p_key, 'sha256'), 'sha256')
           <> sync_crypto.digest(v_mac, 'sha256') THEN
        PERFORM sync_private.pair_fail(403, 'INVALID_SIGNATURE', 'the request is not signed with its pairing key');
    END IF;
    DELETE FROM sync_data.pairing_nonces WHERE pair_id = v_pair AND expires_at <= p_now;
    INSERT INTO sync_data.pairing_nonces (pair_id, nonce, expires_at)
    VALUES (v_pair, p_nonce, p_now + 2 * sync_private.request_window_ms())
    ON CONFLICT DO NOTHING;
    IF NOT FOUND THEN
        PERFORM sync_private.pair_fail(403, 'REPLAYED_REQUEST', 'this request was taken before');
    END IF;
END
$$;

-- "/pair/create": the desktop's pairing, open for five minutes.
CREATE OR REPLACE FUNCTION sync_private.pair_create(
    p_account uuid, p_body jsonb, p_key bytea, p_signed text[], p_now bigint)
RETURNS jsonb LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_pair text;
    v_desktop jsonb;
    v_pairing sync_data.pairings;
BEGIN
    PERFORM sync_private.pair_members(p_body, ARRAY['deviceId', 'environment', 'hasKey', 'ownerId', 'id',
        'publicKey', 'signingKey', 'tokenHash', 'joinHash']);
    IF p_body -> 'environment' IS DISTINCT FROM to_jsonb(sync_private.cloud_constant('environment')) THEN
        PERFORM sync_private.pair_fail(400, 'WRONG_ENVIRONMENT', 'the pairing is for another cloud environment');
    END IF;
    v_pair := sync_private.b64u_member(p_body, 'id', 32);
    v_desktop := sync_private.pair_side(p_body, p_account);
    IF p_key IS NULL THEN
        PERFORM sync_private.pair_fail(400, 'INVALID_REQUEST', 'p_key must be the key of this pairing');
    END IF;
    INSERT INTO sync_data.pairings (pair_id, created_at, expires_at, revision, state, desktop, desktop_key,
                                    join_hash)
    VALUES (v_pair, p_now, p_now + sync_private.pairing_life_ms(), 1, 'pending', v_desktop, p_key,
            sync_private.hex_member(p_body, 'joinHash'))
    ON CONFLICT (pair_id) DO NOTHING;
    IF NOT FOUND THEN
        PERFORM sync_private.pair_fail(409, 'PAIR_EXISTS', 'a pairing with this id exists');
    END IF;
    PERFORM sync_private.check_signed(v_pair, p_key, p_signed[1], p_signed[2]::bigint, p_signed[3], p_signed[4],
        p_signed[5], p_now);
    SELECT * INTO v_pairing FROM sync_data.pairings WHERE pair_id = v_pair;
    RETURN sync_private.pair_state(v_pairing);
END
$$;

-- Makes the temporary grant of a pairing whose decision is "temporary", for the target, under
-- the source's account; not for a device that a login of that account may still be (see
-- devices.sql), which would report and upload as that login's device. The caller holds the
-- pairing row.
CREATE OR REPLACE FUNCTION sync_private.consume_pairing(p_pair text, p_now bigint) RETURNS void
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_pair text := p_pair;
    v_decision jsonb;
    v_account uuid;
    v_grant_end bigint;
BEGIN
    SELECT decision INTO v_decision FROM sync_data.pairings WHERE pair_id = v_pair;
    IF v_decision ->> 'kind' = 'temporary' THEN
        v_account := (v_decision ->> 'ownerId')::uuid;
        IF sync_private.login_holds_device(v_account, (v_decision ->> 'targetDeviceId')::uuid, p_now) THEN
            PERFORM sync_private.pair_fail(403, 'NOT_THIS_DEVICE',
                'a sign-in of the account holds this device');
        END IF;
        v_grant_end := p_now + sync_private.grant_life_ms();
        INSERT INTO sync_data.grants (account_id, grant_id, created_at, expires_at)
        VALUES (v_account, v_pair, p_now, v_grant_end)
        ON CONFLICT DO NOTHING;
    END IF;
    UPDATE sync_data.pairings
    SET state = 'consumed', consumed_at = p_now, grant_expires_at = v_grant_end, revision = revision + 1
    WHERE pair_id = v_pair;
END
$$;

-- Every path of a pairing but "/pair/create", after the pairing is found and locked and the
-- request's signature and nonce checked.
CREATE OR REPLACE FUNCTION sync_private.pair_step(
    p_pairing sync_data.pairings, p_side text, p_path text, p_body jsonb, p_key bytea, p_now bigint)
RETURNS void LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_pair text := p_pairing.pair_id;
    v_decision jsonb := p_pairing.decision;
    v_proof bytea;
    v_source text;
    v_envelope jsonb;
    v_open boolean := p_pairing.state = 'pending' AND p_now < p_pairing.expires_at;
BEGIN
    IF p_path IN ('/pair/state', '/pair/cancel') THEN
        IF p_path = '/pair/cancel' THEN
            IF p_pairing.state = 'consumed' THEN
                PERFORM sync_private.pair_fail(409, 'PAIR_ALREADY_FINISHED', 'the pairing is complete');
            END IF;
            UPDATE sync_data.pairings SET state = 'cancelled', revision = revision + 1
            WHERE pair_id = v_pair AND state = 'pending';
        END IF;
        RETURN;
    END IF;
    -- A consumed pairing only answers the repeats of its last steps.
    IF p_pairing.state = 'consumed' AND p_path IN ('/pair/key', '/pair/finish') THEN
        IF p_path = '/pair/key' AND p_body -> 'envelope' IS DISTINCT FROM p_pairing.envelope THEN
            PERFORM sync_private.pair_fail(409, 'PAIR_ALREADY_FINISHED', 'the pairing is complete');
        END IF;
        RETURN;
    END IF;
    IF p_pairing.state <> 'pending' THEN
        PERFORM sync_private.pair_fail(409, 'PAIR_ALREADY_FINISHED', 'the pairing has ended');
    END IF;
    IF NOT v_open THEN
        PERFORM sync_private.pair_fail(410, 'PAIR_EXPIRED', 'the QR code has expired');
    END IF;

    CASE p_path
    WHEN '/pair/join' THEN
        PERFORM sync_private.pair_members(p_body, ARRAY['id', 'side', 'deviceId', 'ownerId', 'hasKey', 'publicKey',
            'signingKey', 'tokenHash', 'proof']);
        v_proof := sync_private.b64u_bytes(sync_private.b64u_member(p_body, 'proof', 32), 32);
        IF encode(sync_crypto.digest(v_proof, 'sha256'), 'hex') <> p_pairing.join_hash THEN
            PERFORM sync_private.pair_fail(403, 'INVALID_PROOF', 'the proof does not match the QR code');
        END IF;
        IF p_pairing.phone IS NOT NULL THEN
            PERFORM sync_private.pair_fail(409, 'PAIR_ALREADY_JOINED', 'a phone joined this pairing already');
        END IF;
        RETURN;  -- the caller stores the phone with the account of its login
    WHEN '/pair/hello' THEN
        PERFORM sync_private.pair_members(p_body, ARRAY['id', 'side', 'hello']);
        IF p_side <> 'phone' OR v_decision IS NULL THEN
            PERFORM sync_private.pair_fail(409, 'PAIR_NOT_READY', 'the phone greets after it joined');
        END IF;
        UPDATE sync_data.pairings SET hello = sync_private.b64u_member(p_body, 'hello', 32), revision = revision + 1
        WHERE pair_id = v_pair;
    WHEN '/pair/select' THEN
        PERFORM sync_private.pair_members(p_body, ARRAY['id', 'side', 'source']);
        v_source := p_body ->> 'source';
        IF v_source IS NULL OR v_source NOT IN ('desktop', 'phone') THEN
            PERFORM sync_private.pair_fail(400, 'INVALID_REQUEST', 'source must be "desktop" or "phone"');
        END IF;
        IF v_decision ->> 'kind' IS DISTINCT FROM 'choose-source' THEN
            PERFORM sync_private.pair_fail(409, 'PAIR_NOT_READY', 'there is no source to choose');
        END IF;
        -- A new decision: the proofs and confirmations of the old one no longer hold.
        UPDATE sync_data.pairings
        SET decision = sync_private.pair_decision(desktop, phone, v_source), hello = NULL,
            confirmed_desktop = false, confirmed_phone = false, revision = revision + 1
        WHERE pair_id = v_pair;
    WHEN '/pair/confirm' THEN
        PERFORM sync_private.pair_members(p_body, ARRAY['id', 'side']);
        IF v_decision ->> 'kind' IS DISTINCT FROM 'temporary' AND v_decision ->> 'kind' IS DISTINCT FROM 'permanent-key'
            OR p_pairing.hello IS NULL THEN
            PERFORM sync_private.pair_fail(409, 'PAIR_NOT_READY', 'nothing to confirm yet');
        END IF;
        UPDATE sync_data.pairings
        SET confirmed_desktop = confirmed_desktop OR p_side = 'desktop',
            confirmed_phone = confirmed_phone OR p_side = 'phone', revision = revision + 1
        WHERE pair_id = v_pair;
    WHEN '/pair/key' THEN
        PERFORM sync_private.pair_members(p_body, ARRAY['id', 'side', 'envelope']);
        v_envelope := p_body -> 'envelope';
        PERFORM sync_private.pair_members(v_envelope, ARRAY['v', 'nonce', 'ciphertext']);
        IF v_envelope -> 'v' IS DISTINCT FROM '1'::jsonb THEN
            PERFORM sync_private.pair_fail(400, 'INVALID_REQUEST', 'envelope.v must be 1');
        END IF;
        PERFORM sync_private.b64u_member(v_envelope, 'nonce', 12);
        PERFORM sync_private.b64u_member(v_envelope, 'ciphertext', 48);
        IF v_decision ->> 'source' IS DISTINCT FROM p_side
            OR NOT (p_pairing.confirmed_desktop AND p_pairing.confirmed_phone) THEN
            PERFORM sync_private.pair_fail(409, 'PAIR_NOT_READY', 'only the confirmed source sends the key');
        END IF;
        IF p_pairing.envelope IS NOT NULL THEN
            IF p_pairing.envelope IS DISTINCT FROM v_envelope THEN
                PERFORM sync_private.pair_fail(409, 'PAIR_NOT_READY', 'the key was sent already');
            END IF;
            RETURN;
        END IF;
        UPDATE sync_data.pairings SET envelope = v_envelope, revision = revision + 1 WHERE pair_id = v_pair;
        IF v_decision ->> 'target' = 'phone' THEN
            PERFORM sync_private.consume_pairing(v_pair, p_now);
        END IF;
    WHEN '/pair/finish' THEN
        PERFORM sync_private.pair_members(p_body, ARRAY['id', 'side']);
        IF v_decision ->> 'target' IS DISTINCT FROM p_side OR p_pairing.envelope IS NULL THEN
            PERFORM sync_private.pair_fail(409, 'PAIR_NOT_READY', 'only the target finishes, once it has the key');
        END IF;
        PERFORM sync_private.consume_pairing(v_pair, p_now);
    ELSE
        PERFORM sync_private.pair_fail(404, 'UNKNOWN_PATH', 'no such pairing path');
    END CASE;
END
$$;

-- "/grant/data": a request of the target of a temporary pairing, for its grant's account, on the
-- channels and actions a grant may use: the sync function's item actions (not the vault), the
-- device heartbeat and list, and the metadata pull. The answer is the action's own.
CREATE OR REPLACE FUNCTION sync_private.grant_data(p_body jsonb, p_signed text[], p_now bigint)
RETURNS jsonb LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_pair text;
    v_pairing sync_data.pairings;
    v_target jsonb;
    v_account uuid;
    v_grant sync_data.grants;
    v_channel text;
    v_action text;
BEGIN
    PERFORM sync_private.pair_members(p_body, ARRAY['action', 'channel', 'data', 'id', 'token']);
    IF jsonb_typeof(p_body -> 'id') IS DISTINCT FROM 'string' OR jsonb_typeof(p_body -> 'token') IS DISTINCT FROM 'string'
        OR jsonb_typeof(p_body -> 'channel') IS DISTINCT FROM 'string'
        OR jsonb_typeof(p_body -> 'action') IS DISTINCT FROM 'string' THEN
        PERFORM sync_private.pair_fail(400, 'INVALID_REQUEST', 'id, token, channel and action must be strings');
    END IF;
    v_pair := p_body ->> 'id';
    SELECT * INTO v_pairing FROM sync_data.pairings WHERE pair_id = v_pair;
    IF NOT FOUND OR v_pairing.state <> 'consumed' OR v_pairing.grant_expires_at IS NULL THEN
        PERFORM sync_private.pair_fail(403, 'GRANT_UNAVAILABLE', 'there is no such grant');
    END IF;
    v_target := CASE WHEN v_pairing.decision ->> 'target' = 'desktop' THEN v_pairing.desktop ELSE v_pairing.phone END;
    PERFORM sync_private.check_signed(v_pair,
        CASE WHEN v_pairing.decision ->> 'target' = 'desktop' THEN v_pairing.desktop_key ELSE v_pairing.phone_key END,
        p_signed[1], p_signed[2]::bigint, p_signed[3], p_signed[4], p_signed[5], p_now);
    IF sync_crypto.digest(encode(sync_crypto.digest(convert_to(p_body ->> 'token', 'UTF8'), 'sha256'), 'hex'), 'sha256')
       <> sync_crypto.digest(v_target ->> 'tokenHash', 'sha256') THEN
        PERFORM sync_private.pair_fail(403, 'GRANT_UNAVAILABLE', 'the token is not the grant''s');
    END IF;
    v_account := (v_pairing.decision ->> 'ownerId')::uuid;
    SELECT * INTO v_grant FROM sync_data.grants WHERE account_id = v_account AND grant_id = v_pair;
    IF NOT FOUND OR v_grant.revoked_at IS NOT NULL OR v_grant.expires_at <= p_now THEN
        PERFORM sync_private.pair_fail(403, 'GRANT_EXPIRED_OR_REVOKED', 'the grant has expired or was revoked');
    END IF;

    v_channel := p_body ->> 'channel';
    v_action := p_body ->> 'action';
    IF v_channel = 'sync' AND v_action IN ('head', 'pull', 'recent', 'event', 'part', 'publish', 'stage', 'commit') THEN
        RETURN sync_private.sync_action(v_account, v_action, p_body -> 'data', p_now,
            (v_target ->> 'deviceId')::uuid);
    ELSIF v_channel = 'devices' AND v_action = 'heartbeat' THEN
        RETURN sync_private.devices_request(v_account, p_body -> 'data', NULL, v_pair,
            (v_target ->> 'deviceId')::uuid, p_now);
    ELSIF v_channel = 'metadata' AND v_action = 'pull' THEN
        RETURN sync_private.metadata_action(v_account, v_action, p_body -> 'data', p_now);
    END IF;
    PERFORM sync_private.pair_fail(403, 'ACTION_NOT_ALLOWED', 'a temporary grant does not allow this action');
    RETURN NULL;
END
$$;

-- The pairing paths each side may use.
CREATE OR REPLACE FUNCTION sync_private.pair_path_allowed(p_side text, p_path text) RETURNS boolean
LANGUAGE sql IMMUTABLE AS $$
    SELECT CASE p_side
        WHEN 'desktop' THEN p_path IN ('/pair/select', '/pair/confirm', '/pair/state', '/pair/key',
                                       '/pair/finish', '/pair/cancel')
        WHEN 'phone' THEN p_path IN ('/pair/join', '/pair/hello', '/pair/select', '/pair/confirm', '/pair/state',
                                     '/pair/key', '/pair/finish', '/pair/cancel')
        ELSE false END
$$;

-- REST function "clipboard_pairing_v2", body {p_key, p_mac, p_nonce, p_path, p_raw, p_time}. The
-- bearer is a login's or an anonymous one; it names the account a side pairs with, if any.
CREATE OR REPLACE FUNCTION sync_api.clipboard_pairing_v2(
    p_account uuid, p_session uuid, p_expires bigint, p_args jsonb)
RETURNS jsonb LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_now bigint;
    v_path text;
    v_time bigint;
    v_nonce text;
    v_raw text;
    v_body jsonb;
    v_key bytea;
    v_signed text[];
    v_pair text;
    v_side text;
    v_pairing sync_data.pairings;
    v_phone jsonb;
BEGIN
    IF p_account IS NULL THEN
        v_now := sync_private.now_ms();
        IF p_expires IS NULL OR p_expires <= v_now / 1000 THEN
            PERFORM sync_private.fail(401, 'TOKEN_EXPIRED', 'The bearer token has expired');
        END IF;
    ELSE
        v_now := sync_private.require_bearer(p_account, p_session, p_expires);
    END IF;
    PERFORM sync_private.pair_members(p_args, ARRAY['p_key', 'p_mac', 'p_nonce', 'p_path', 'p_raw', 'p_time']);
    IF jsonb_typeof(p_args -> 'p_path') IS DISTINCT FROM 'string' OR jsonb_typeof(p_args -> 'p_raw') IS DISTINCT FROM 'string'
        OR jsonb_typeof(p_args -> 'p_mac') IS DISTINCT FROM 'string' THEN
        PERFORM sync_private.pair_fail(400, 'INVALID_REQUEST', 'p_path, p_raw and p_mac must be strings');
    END IF;
    v_path := p_args ->> 'p_path';
    v_raw := p_args ->> 'p_raw';
    v_nonce := sync_private.b64u_member(p_args, 'p_nonce', 32);
    IF jsonb_typeof(p_args -> 'p_time') IS DISTINCT FROM 'number' OR (p_args -> 'p_time')::text !~ '^[0-9]{1,16}$' THEN
        PERFORM sync_private.pair_fail(400, 'INVALID_REQUEST', 'p_time must be whole milliseconds');
    END IF;
    v_time := (p_args -> 'p_time')::text::bigint;
    IF abs(v_time - v_now) > sync_private.request_window_ms() THEN
        PERFORM sync_private.pair_fail(403, 'STALE_REQUEST', 'the request''s time is too far from the service''s');
    END IF;
    IF jsonb_typeof(p_args -> 'p_key') = 'string' THEN
        v_key := sync_private.b64u_bytes(sync_private.b64u_member(p_args, 'p_key', 32), 32);
    ELSIF jsonb_typeof(p_args -> 'p_key') IS DISTINCT FROM 'null' THEN
        PERFORM sync_private.pair_fail(400, 'INVALID_REQUEST', 'p_key must be a string or null');
    END IF;
    BEGIN
        v_body := v_raw::jsonb;
    EXCEPTION WHEN invalid_text_representation THEN
        PERFORM sync_private.pair_fail(400, 'INVALID_REQUEST', 'p_raw must be a JSON text');
    END;
    v_signed := ARRAY[v_path, v_time::text, v_nonce, v_raw, p_args ->> 'p_mac'];

    IF v_path = '/pair/create' THEN
        RETURN sync_private.pair_create(p_account, v_body, v_key, v_signed, v_now);
    ELSIF v_path = '/grant/data' THEN
        IF v_key IS NOT NULL THEN
            PERFORM sync_private.pair_fail(400, 'INVALID_REQUEST', 'p_key goes with /pair/create and /pair/join');
        END IF;
        RETURN sync_private.grant_data(v_body, v_signed, v_now);
    END IF;

    IF jsonb_typeof(v_body) IS DISTINCT FROM 'object' OR jsonb_typeof(v_body -> 'id') IS DISTINCT FROM 'string'
        OR jsonb_typeof(v_body -> 'side') IS DISTINCT FROM 'string' THEN
        PERFORM sync_private.pair_fail(400, 'INVALID_REQUEST', 'the body must name the pairing and the side');
    END IF;
    v_pair := v_body ->> 'id';
    v_side := v_body ->> 'side';
    IF NOT sync_private.pair_path_allowed(v_side, v_path) THEN
        PERFORM sync_private.pair_fail(404, 'UNKNOWN_PATH', 'no such pairing path for this side');
    END IF;
    IF (v_key IS NOT NULL) <> (v_path = '/pair/join') THEN
        PERFORM sync_private.pair_fail(400, 'INVALID_REQUEST', 'p_key goes with /pair/create and /pair/join');
    END IF;
    SELECT * INTO v_pairing FROM sync_data.pairings WHERE pair_id = v_pair FOR UPDATE;
    IF NOT FOUND THEN
        PERFORM sync_private.pair_fail(404, 'PAIR_UNAVAILABLE', 'there is no such pairing');
    END IF;
    IF v_side = 'phone' AND v_path <> '/pair/join' AND v_pairing.phone IS NULL THEN
        PERFORM sync_private.pair_fail(409, 'PAIR_NOT_READY', 'the phone has not joined');
    END IF;
    PERFORM sync_private.check_signed(v_pair,
        CASE WHEN v_path = '/pair/join' THEN v_key WHEN v_side = 'desktop' THEN v_pairing.desktop_key
             ELSE v_pairing.phone_key END,
        v_path, v_time, v_nonce, v_raw, p_args ->> 'p_mac', v_now);
    -- Each side goes on with the login it started with.
    IF v_path <> '/pair/join' AND p_account IS DISTINCT FROM
        ((CASE WHEN v_side = 'desktop' THEN v_pairing.desktop ELSE v_pairing.phone END) ->> 'ownerId')::uuid THEN
        PERFORM sync_private.pair_fail(403, 'ACCOUNT_CHANGED', 'this side''s login changed during the pairing');
    END IF;

    PERFORM sync_private.pair_step(v_pairing, v_side, v_path, v_body, v_key, v_now);
    IF v_path = '/pair/join' THEN
        v_phone := sync_private.pair_side(v_body, p_account);
        UPDATE sync_data.pairings
        SET phone = v_phone, phone_key = v_key, decision = sync_private.pair_decision(desktop, v_phone, NULL),
            revision = revision + 1
        WHERE pair_id = v_pair;
    END IF;
    SELECT * INTO v_pairing FROM sync_data.pairings WHERE pair_id = v_pair;
    RETURN sync_private.pair_state(v_pairing);
END
$$;
