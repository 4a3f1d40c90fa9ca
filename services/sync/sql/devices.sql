-- The device heartbeat and list: "clipboard_devices_v2".
--
-- Listing rules: a device is listed once a heartbeat brought its sealed profile, until it reports
-- itself disconnected (a later heartbeat lists it again), for 30 days after its last heartbeat,
-- and, when it reports under a temporary grant, only while that grant is neither expired nor
-- revoked. At most 128 devices are listed at once, which keeps the list far below the client's
-- 1 MiB reply cap.
--
-- Who reports: only the device itself. A login reports as the device its session first named. A
-- device keeps its id across sign-ins, so of the account's live sessions that name a device the one
-- that began last holds it; an older one's reports as it are refused. A temporary grant reports as
-- the device it was made for, and never where a login may still be that device: it may take over
-- the row of a device whose login session has ended (expired or signed out), or of a grant that has
-- ended or was made before it, but not one of a login whose session is live, nor one written before
-- devices named their session (whose session is not known). Any other report is refused and changes
-- nothing.

-- Earlier forms of these functions, before reports named their caller.
DROP FUNCTION IF EXISTS sync_private.devices_request(uuid, jsonb, text, bigint);
DROP FUNCTION IF EXISTS sync_private.record_heartbeat(uuid, uuid, jsonb, text, bigint);
DROP FUNCTION IF EXISTS sync_private.record_disconnect(uuid, uuid, bigint);
DROP FUNCTION IF EXISTS sync_private.record_disconnect(uuid, uuid, uuid, bigint);
DROP FUNCTION IF EXISTS sync_private.take_device(uuid, uuid, uuid, bigint);

-- A sealed profile of the largest size a client sends (name 256 bytes, platform 32, system
-- version 128) takes about 700 base64 characters.
CREATE OR REPLACE FUNCTION sync_private.device_profile_limit() RETURNS integer
LANGUAGE sql IMMUTABLE AS $$ SELECT 4096 $$;

CREATE OR REPLACE FUNCTION sync_private.device_limit() RETURNS integer
LANGUAGE sql IMMUTABLE AS $$ SELECT 128 $$;

CREATE OR REPLACE FUNCTION sync_private.device_listed_after(p_now bigint) RETURNS bigint
LANGUAGE sql IMMUTABLE AS $$ SELECT p_now - 2592000000 $$;

-- Whether a device row is listed, from its own columns and its grant's (NULL without a grant).
CREATE OR REPLACE FUNCTION sync_private.device_listed(
    p_disconnected_at bigint, p_last_seen bigint, p_grant text, p_revoked_at bigint, p_expires_at bigint,
    p_now bigint)
RETURNS boolean LANGUAGE sql IMMUTABLE AS $$
    SELECT p_disconnected_at IS NULL AND p_last_seen > sync_private.device_listed_after(p_now)
           AND (p_grant IS NULL OR (p_revoked_at IS NULL AND p_expires_at > p_now))
$$;

-- The listed devices of the account: [{"id", "profile", "lastSeen", "temporaryExpiresAt"?}] by id.
CREATE OR REPLACE FUNCTION sync_private.list_devices(p_account uuid, p_now bigint) RETURNS jsonb
LANGUAGE plpgsql STABLE SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    RETURN (
        SELECT coalesce(jsonb_agg(jsonb_build_object('id', d.device_id::text, 'profile', d.profile,
                                                     'lastSeen', sync_private.iso_time(d.last_seen))
                                  || CASE WHEN d.grant_id IS NULL THEN '{}'::jsonb
                                          ELSE jsonb_build_object('temporaryExpiresAt', g.expires_at) END
                                  ORDER BY d.device_id), '[]'::jsonb)
        FROM sync_data.devices d
        LEFT JOIN sync_data.grants g ON g.account_id = d.account_id AND g.grant_id = d.grant_id
        WHERE d.account_id = p_account
          AND sync_private.device_listed(d.disconnected_at, d.last_seen, d.grant_id, g.revoked_at, g.expires_at,
                                         p_now));
END
$$;

-- Whether a login may still be the device of this row: a login's row whose session is live, or
-- one whose session is not known (written before devices named their session).
CREATE OR REPLACE FUNCTION sync_private.login_holds_device(p_account uuid, p_device uuid, p_now bigint)
RETURNS boolean LANGUAGE plpgsql STABLE SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    RETURN EXISTS (
        SELECT 1 FROM sync_data.devices d
        LEFT JOIN sync_data.sessions s ON s.account_id = d.account_id AND s.session_id = d.session_id
        WHERE d.account_id = p_account AND d.device_id = p_device AND d.grant_id IS NULL
          AND (d.session_id IS NULL OR s.expires_at > p_now));
END
$$;

-- Before a report changes the row of p_device, whether the caller is that device (see the top of
-- this file); refuses it otherwise. The caller is the login of p_session, or the grant p_grant
-- (whose device the caller has checked). A session's first report makes the device its own. The
-- device's row stays locked to the end of the transaction, so the device cannot change hands
-- between this decision and the write that follows it.
CREATE OR REPLACE FUNCTION sync_private.take_device(
    p_account uuid, p_device uuid, p_session uuid, p_grant text, p_now bigint)
RETURNS void LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_row sync_data.devices;
    v_created bigint;
    v_named uuid;
    v_refused boolean := false;
BEGIN
    SELECT * INTO v_row FROM sync_data.devices WHERE account_id = p_account AND device_id = p_device FOR UPDATE;
    IF p_session IS NULL THEN
        IF FOUND AND v_row.grant_id IS NULL THEN
            v_refused := sync_private.login_holds_device(p_account, p_device, p_now);
        ELSIF FOUND AND v_row.grant_id <> p_grant THEN
            -- Another grant for the same device: the newer pairing of a device wins.
            PERFORM 1 FROM sync_data.grants g
            WHERE g.account_id = p_account AND g.grant_id = v_row.grant_id AND g.revoked_at IS NULL
              AND g.expires_at > p_now
              AND g.created_at > (SELECT m.created_at FROM sync_data.grants m
                                  WHERE m.account_id = p_account AND m.grant_id = p_grant);
            v_refused := FOUND;
        END IF;
    ELSE
        SELECT device_id, created_at INTO v_named, v_created FROM sync_data.sessions
        WHERE account_id = p_account AND session_id = p_session;
        -- Refused when another live session that began after this one holds the device (the newer
        -- sign-in on a device wins), or when this session named another device first.
        PERFORM 1 FROM sync_data.sessions s
        WHERE s.account_id = p_account AND s.session_id = v_row.session_id AND s.session_id <> p_session
          AND s.expires_at > p_now AND (s.created_at, s.session_id) > (v_created, p_session);
        v_refused := FOUND OR coalesce(v_named <> p_device, false);
        IF NOT v_refused AND v_named IS NULL THEN
            UPDATE sync_data.sessions SET device_id = p_device
            WHERE account_id = p_account AND session_id = p_session;
        END IF;
    END IF;
    IF v_refused THEN
        PERFORM sync_private.fail(403, 'NOT_THIS_DEVICE', 'A device reports only as itself');
    END IF;
END
$$;

-- Stores a heartbeat: the device's sealed profile and the time, for the login of p_session or the
-- grant p_grant.
CREATE OR REPLACE FUNCTION sync_private.record_heartbeat(
    p_account uuid, p_device uuid, p_profile jsonb, p_session uuid, p_grant text, p_now bigint)
RETURNS void LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_bytes integer := octet_length(p_profile::text);
    v_old_bytes integer;
    v_listed boolean;
BEGIN
    -- A listed device that reports as before (the same caller, a profile of the same size) changes
    -- its own row only, so the account's devices do not wait for each other. A disconnect or a
    -- take-over of the row that commits while this waits for the row makes the row fail these
    -- conditions when they are checked again: this heartbeat then goes the way below, which lists
    -- the disconnected device again as any later heartbeat does, or refuses the caller that lost
    -- the device. One that commits after this heartbeat applies to the row as this left it.
    UPDATE sync_data.devices SET profile = p_profile, last_seen = greatest(last_seen, p_now)
    WHERE account_id = p_account AND device_id = p_device AND profile_bytes = v_bytes
      AND session_id IS NOT DISTINCT FROM p_session AND grant_id IS NOT DISTINCT FROM p_grant
      AND disconnected_at IS NULL AND last_seen > sync_private.device_listed_after(p_now);
    IF FOUND THEN
        RETURN;
    END IF;

    -- Otherwise the device joins the list or comes back to it, changes hands or size: the account
    -- row puts these in a line, so who holds the device, the count below and the stored bytes are
    -- decided one report after the other.
    PERFORM 1 FROM sync_data.accounts WHERE account_id = p_account FOR NO KEY UPDATE;
    PERFORM sync_private.take_device(p_account, p_device, p_session, p_grant, p_now);
    SELECT d.profile_bytes, sync_private.device_listed(d.disconnected_at, d.last_seen, d.grant_id, g.revoked_at,
                                                       g.expires_at, p_now)
    INTO v_old_bytes, v_listed
    FROM sync_data.devices d
    LEFT JOIN sync_data.grants g ON g.account_id = d.account_id AND g.grant_id = d.grant_id
    WHERE d.account_id = p_account AND d.device_id = p_device;
    IF v_listed IS NOT TRUE AND jsonb_array_length(sync_private.list_devices(p_account, p_now))
                                >= sync_private.device_limit() THEN
        PERFORM sync_private.fail(409, 'DEVICE_LIMIT', 'This account lists too many devices');
    END IF;
    PERFORM sync_private.reserve_storage(p_account, v_bytes - coalesce(v_old_bytes, 0));
    INSERT INTO sync_data.devices AS d (account_id, device_id, profile, profile_bytes, first_seen, last_seen,
                                        disconnected_at, grant_id, session_id)
    VALUES (p_account, p_device, p_profile, v_bytes, p_now, p_now, NULL, p_grant, p_session)
    ON CONFLICT (account_id, device_id) DO UPDATE
        SET profile = excluded.profile, profile_bytes = excluded.profile_bytes,
            last_seen = greatest(d.last_seen, excluded.last_seen), disconnected_at = NULL,
            grant_id = excluded.grant_id, session_id = excluded.session_id;
END
$$;

-- A device's report that it disconnects: it leaves the list until its next heartbeat.
CREATE OR REPLACE FUNCTION sync_private.record_disconnect(
    p_account uuid, p_device uuid, p_session uuid, p_grant text, p_now bigint)
RETURNS void LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    UPDATE sync_data.devices SET disconnected_at = p_now
    WHERE account_id = p_account AND device_id = p_device AND disconnected_at IS NULL
      AND session_id IS NOT DISTINCT FROM p_session AND grant_id IS NOT DISTINCT FROM p_grant;
    IF NOT FOUND THEN
        PERFORM sync_private.take_device(p_account, p_device, p_session, p_grant, p_now);
        UPDATE sync_data.devices SET disconnected_at = coalesce(disconnected_at, p_now),
            session_id = p_session, grant_id = p_grant
        WHERE account_id = p_account AND device_id = p_device;
    END IF;
END
$$;

-- One devices request, p_profile as the client sent it: null (list only), {"envelope", "id"}
-- (heartbeat and list) or {"disconnect": true, "id"}. The caller is the login of p_session, or the
-- grant p_grant made for the device p_grant_device. Answers {"devices": [...]}.
CREATE OR REPLACE FUNCTION sync_private.devices_request(
    p_account uuid, p_profile jsonb, p_session uuid, p_grant text, p_grant_device uuid, p_now bigint)
RETURNS jsonb LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_device uuid;
BEGIN
    IF jsonb_typeof(p_profile) = 'object' AND p_profile ? 'disconnect' THEN
        PERFORM sync_private.require_members(p_profile, 'p_profile', ARRAY['disconnect', 'id']);
        IF p_profile -> 'disconnect' IS DISTINCT FROM 'true'::jsonb THEN
            PERFORM sync_private.fail(400, 'INVALID_ARGUMENTS', 'p_profile.disconnect must be true');
        END IF;
    ELSIF jsonb_typeof(p_profile) = 'object' THEN
        PERFORM sync_private.require_members(p_profile, 'p_profile', ARRAY['envelope', 'id']);
        PERFORM sync_private.check_envelope(p_profile -> 'envelope', 'p_profile.envelope',
            sync_private.device_profile_limit());
    ELSIF jsonb_typeof(p_profile) IS DISTINCT FROM 'null' THEN
        PERFORM sync_private.fail(400, 'INVALID_ARGUMENTS', 'p_profile must be an object or null');
    END IF;
    IF jsonb_typeof(p_profile) = 'object' THEN
        v_device := sync_private.uuid_member(p_profile, 'id', 'p_profile.id');
        IF p_grant IS NOT NULL AND v_device IS DISTINCT FROM p_grant_device THEN
            PERFORM sync_private.fail(403, 'NOT_THIS_DEVICE', 'A device reports only as itself');
        END IF;
        IF p_profile ? 'disconnect' THEN
            PERFORM sync_private.record_disconnect(p_account, v_device, p_session, p_grant, p_now);
        ELSE
            PERFORM sync_private.record_heartbeat(p_account, v_device, p_profile -> 'envelope', p_session, p_grant,
                                                  p_now);
        END IF;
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
    RETURN sync_private.devices_request(p_account, p_args -> 'p_profile', p_session, NULL, NULL, v_now);
END
$$;
