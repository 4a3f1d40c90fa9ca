-- The device heartbeat and list: "clipboard_devices_v2".
--
-- Listing rules: a device is listed once a heartbeat brought its sealed profile, until it reports
-- itself disconnected (a later heartbeat lists it again), for 30 days after its last heartbeat,
-- and, when it reports under a temporary grant, only while that grant is neither expired nor
-- revoked. At most 128 devices are listed at once, which keeps the list far below the client's
-- 1 MiB reply cap.

-- A sealed profile of the largest size a client sends (name 256 bytes, platform 32, system
-- version 128) takes about 700 base64 characters.
CREATE OR REPLACE FUNCTION sync_private.device_profile_limit() RETURNS integer
LANGUAGE sql IMMUTABLE SET search_path = pg_catalog, pg_temp AS $$ SELECT 4096 $$;

CREATE OR REPLACE FUNCTION sync_private.device_limit() RETURNS integer
LANGUAGE sql IMMUTABLE SET search_path = pg_catalog, pg_temp AS $$ SELECT 128 $$;

CREATE OR REPLACE FUNCTION sync_private.device_listed_after(p_now bigint) RETURNS bigint
LANGUAGE sql IMMUTABLE SET search_path = pg_catalog, pg_temp AS $$ SELECT p_now - 2592000000 $$;

-- The listed devices of the account: [{"id", "profile", "lastSeen", "temporaryExpiresAt"?}] by id.
CREATE OR REPLACE FUNCTION sync_private.list_devices(p_account uuid, p_now bigint) RETURNS jsonb
LANGUAGE sql STABLE SET search_path = pg_catalog, pg_temp AS $$
    SELECT coalesce(jsonb_agg(jsonb_build_object('id', d.device_id::text, 'profile', d.profile,
                                                 'lastSeen', sync_private.iso_time(d.last_seen))
                              || CASE WHEN d.grant_id IS NULL THEN '{}'::jsonb
                                      ELSE jsonb_build_object('temporaryExpiresAt', g.expires_at) END
                              ORDER BY d.device_id), '[]'::jsonb)
    FROM sync_data.devices d
    LEFT JOIN sync_data.grants g ON g.account_id = d.account_id AND g.grant_id = d.grant_id
    WHERE d.account_id = p_account AND d.disconnected_at IS NULL
      AND d.last_seen > sync_private.device_listed_after(p_now)
      AND (d.grant_id IS NULL OR (g.revoked_at IS NULL AND g.expires_at > p_now))
$$;

-- Stores a heartbeat: the device's sealed profile and the time. p_grant names the grant of a
-- temporarily connected device (NULL for a signed-in one).
CREATE OR REPLACE FUNCTION sync_private.record_heartbeat(
    p_account uuid, p_device uuid, p_profile jsonb, p_grant text, p_now bigint)
RETURNS void LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_bytes integer := octet_length(p_profile::text);
    v_old sync_data.devices;
    v_listed integer;
BEGIN
    -- The account row puts the account's writers in a line, so the device count and the stored
    -- bytes cannot race.
    PERFORM 1 FROM sync_data.accounts WHERE account_id = p_account FOR NO KEY UPDATE;
    SELECT * INTO v_old FROM sync_data.devices WHERE account_id = p_account AND device_id = p_device;
    IF NOT FOUND OR v_old.disconnected_at IS NOT NULL
        OR v_old.last_seen <= sync_private.device_listed_after(p_now) THEN
        SELECT jsonb_array_length(sync_private.list_devices(p_account, p_now)) INTO v_listed;
        IF v_listed >= sync_private.device_limit() THEN
            PERFORM sync_private.fail(409, 'DEVICE_LIMIT', 'This account lists too many devices');
        END IF;
    END IF;
    PERFORM sync_private.reserve_storage(p_account, v_bytes - coalesce(v_old.profile_bytes, 0));
    INSERT INTO sync_data.devices AS d (account_id, device_id, profile, profile_bytes, first_seen, last_seen,
                                        disconnected_at, grant_id)
    VALUES (p_account, p_device, p_profile, v_bytes, p_now, p_now, NULL, p_grant)
    ON CONFLICT (account_id, device_id) DO UPDATE
        SET profile = excluded.profile, profile_bytes = excluded.profile_bytes,
            last_seen = greatest(d.last_seen, excluded.last_seen), disconnected_at = NULL,
            grant_id = excluded.grant_id;
END
$$;

-- A device's report that it disconnects: it leaves the list until its next heartbeat.
CREATE OR REPLACE FUNCTION sync_private.record_disconnect(p_account uuid, p_device uuid, p_now bigint)
RETURNS void LANGUAGE sql SET search_path = pg_catalog, pg_temp AS $$
    UPDATE sync_data.devices SET disconnected_at = p_now
    WHERE account_id = p_account AND device_id = p_device AND disconnected_at IS NULL
$$;

-- One devices request, p_profile as the client sent it: null (list only), {"envelope", "id"}
-- (heartbeat and list) or {"disconnect": true, "id"}. Answers {"devices": [...]}.
CREATE OR REPLACE FUNCTION sync_private.devices_request(
    p_account uuid, p_profile jsonb, p_grant text, p_now bigint)
RETURNS jsonb LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    IF jsonb_typeof(p_profile) = 'object' AND p_profile ? 'disconnect' THEN
        PERFORM sync_private.require_members(p_profile, 'p_profile', ARRAY['disconnect', 'id']);
        IF p_profile -> 'disconnect' IS DISTINCT FROM 'true'::jsonb THEN
            PERFORM sync_private.fail(400, 'INVALID_ARGUMENTS', 'p_profile.disconnect must be true');
        END IF;
        PERFORM sync_private.record_disconnect(p_account,
            sync_private.uuid_member(p_profile, 'id', 'p_profile.id'), p_now);
    ELSIF jsonb_typeof(p_profile) = 'object' THEN
        PERFORM sync_private.require_members(p_profile, 'p_profile', ARRAY['envelope', 'id']);
        PERFORM sync_private.check_envelope(p_profile -> 'envelope', 'p_profile.envelope',
            sync_private.device_profile_limit());
        PERFORM sync_private.record_heartbeat(p_account,
            sync_private.uuid_member(p_profile, 'id', 'p_profile.id'), p_profile -> 'envelope', p_grant, p_now);
    ELSIF jsonb_typeof(p_profile) IS DISTINCT FROM 'null' THEN
        PERFORM sync_private.fail(400, 'INVALID_ARGUMENTS', 'p_profile must be an object or null');
    END IF;
    RETURN jsonb_build_object('devices', sync_private.list_devices(p_account, p_now));
END
$$;

-- REST function "clipboard_devices_v2", body {"p_profile"}; the account and session come from the
-- bearer the gateway verified.
CREATE OR REPLACE FUNCTION sync_api.clipboard_devices_v2(
    p_account uuid, p_session uuid, p_expires bigint, p_args jsonb)
RETURNS jsonb LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_now bigint := sync_private.begin_call(p_account, p_session, p_expires, p_args, ARRAY['p_profile']);
BEGIN
    RETURN sync_private.devices_request(p_account, p_args -> 'p_profile', NULL, v_now);
END
$$;
