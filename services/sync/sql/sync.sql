-- "clipboard_sync_v3": the account's vault check value, its events with their sealed parts, the
-- staging of uploads in parts, the capture origins, and the reads of all of them.
--
-- Cursors: a writer locks the account row, adds one to its counter and stores the result with
-- what it writes, so an event's seq follows commit order and a reader that sees an event sees
-- every event before it. Replies stay below the 1 MiB the clients read of this function.

-- Earlier forms of these functions, before uploads under a grant were held to its device.
DROP FUNCTION IF EXISTS sync_private.sync_action(uuid, text, jsonb, bigint);
DROP FUNCTION IF EXISTS sync_private.sync_publish(uuid, jsonb, bigint);
DROP FUNCTION IF EXISTS sync_private.sync_stage(uuid, jsonb, bigint);
DROP FUNCTION IF EXISTS sync_private.sync_commit(uuid, jsonb, bigint);

-- The sizes every client keeps to: a part of at most 512 KiB of envelope text, at most 128 parts.
CREATE OR REPLACE FUNCTION sync_private.part_limit() RETURNS integer
LANGUAGE sql IMMUTABLE AS $$ SELECT 524288 $$;

-- Events whose whole envelope is at most this long travel inline in the lists, so a short text
-- needs no "part" request. Twenty of them, beside a page of origins, stay far below the cap.
CREATE OR REPLACE FUNCTION sync_private.inline_limit() RETURNS integer
LANGUAGE sql IMMUTABLE AS $$ SELECT 16384 $$;

-- A sealed origin's ciphertext: its plaintext holds at most about 9 KB of names.
CREATE OR REPLACE FUNCTION sync_private.origin_limit() RETURNS integer
LANGUAGE sql IMMUTABLE AS $$ SELECT 65536 $$;

-- Events per page of "pull" and "recent" (a client counts 20 as a full page), and the bytes of
-- origins one pull carries at most.
CREATE OR REPLACE FUNCTION sync_private.event_page() RETURNS integer
LANGUAGE sql IMMUTABLE AS $$ SELECT 20 $$;

CREATE OR REPLACE FUNCTION sync_private.origin_budget() RETURNS integer
LANGUAGE sql IMMUTABLE AS $$ SELECT 524288 $$;

-- An upload in parts that nobody touched for a day is dropped.
CREATE OR REPLACE FUNCTION sync_private.upload_life_ms() RETURNS bigint
LANGUAGE sql IMMUTABLE AS $$ SELECT 86400000::bigint $$;

CREATE OR REPLACE FUNCTION sync_private.live_window_ms() RETURNS bigint
LANGUAGE plpgsql STABLE SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    RETURN (SELECT live_window_ms FROM sync_data.service_settings);
END
$$;

-- "vault": {} reads the stored check value; {"check": envelope} stores it unless the account has
-- one already. Either way the answer is {"check": the value the account holds, or null}: the first
-- value stored stays for good, whoever sends another one later or at the same moment.
CREATE OR REPLACE FUNCTION sync_private.sync_vault(p_account uuid, p_data jsonb, p_now bigint) RETURNS jsonb
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_check jsonb;
BEGIN
    PERFORM sync_private.require_members(p_data, 'p_data', '{}', ARRAY['check']);
    IF NOT p_data ? 'check' THEN
        SELECT check_value INTO v_check FROM sync_data.vaults WHERE account_id = p_account;
        RETURN jsonb_build_object('check', v_check);
    END IF;
    PERFORM sync_private.check_envelope(p_data -> 'check', 'p_data.check', 1024);
    -- The account row puts concurrent stores in a line; the second finds the first's value.
    PERFORM 1 FROM sync_data.accounts WHERE account_id = p_account FOR NO KEY UPDATE;
    SELECT check_value INTO v_check FROM sync_data.vaults WHERE account_id = p_account;
    IF NOT FOUND THEN
        v_check := p_data -> 'check';
        PERFORM sync_private.reserve_storage(p_account, octet_length(v_check::text));
        INSERT INTO sync_data.vaults (account_id, check_value, stored_at) VALUES (p_account, v_check, p_now);
    END IF;
    RETURN jsonb_build_object('check', v_check);
END
$$;

-- "head" with {}: {"cursor": the newest event's cursor, "liveCursor": the newest event's that is
-- meant for clipboards}, both decimal texts, "0" before the first. Read in the call's own
-- transaction, after every commit that finished before it.
CREATE OR REPLACE FUNCTION sync_private.sync_head(p_account uuid, p_data jsonb) RETURNS jsonb
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_cursor bigint;
    v_live bigint;
BEGIN
    PERFORM sync_private.require_members(p_data, 'p_data', '{}');
    SELECT event_cursor, live_cursor INTO v_cursor, v_live FROM sync_data.accounts
    WHERE account_id = p_account;
    RETURN jsonb_build_object('cursor', v_cursor::text, 'liveCursor', v_live::text);
END
$$;

-- An event as the clients read it: {"id", "cursor", "device", "committedAt", "wireBytes",
-- "parts", "historyOnly"}, with "inline" (the whole envelope text) when it is given, and
-- "deleted": true for a deleted one.
CREATE OR REPLACE FUNCTION sync_private.event_json(p_event sync_data.events, p_inline text) RETURNS jsonb
LANGUAGE sql STABLE AS $$
    SELECT jsonb_build_object('id', p_event.event_id::text, 'cursor', p_event.seq::text,
                              'device', p_event.device_id::text, 'committedAt', p_event.committed_at,
                              'wireBytes', p_event.wire_bytes, 'parts', p_event.parts,
                              'historyOnly', p_event.history_only)
           || CASE WHEN p_event.deleted_at IS NOT NULL THEN jsonb_build_object('deleted', true)
                   WHEN p_inline IS NOT NULL THEN jsonb_build_object('inline', p_inline)
                   ELSE '{}'::jsonb END
$$;

-- Whether the account's shared metadata holds the content of this digest as deleted (its entity
-- is named by the same digest): an upload of it is then answered with "deleted".
CREATE OR REPLACE FUNCTION sync_private.content_deleted(p_account uuid, p_digest text) RETURNS boolean
LANGUAGE plpgsql STABLE SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    RETURN coalesce((SELECT deleted FROM sync_data.metadata_entities
                     WHERE account_id = p_account AND entity = p_digest), false);
END
$$;

-- The members of an upload that every action of it carries (parts is 1 for "publish").
DO $$
BEGIN
    IF to_regtype('sync_private.upload_head') IS NULL THEN
        CREATE TYPE sync_private.upload_head AS (
            upload_id uuid,
            device_id uuid,
            digest text,
            history_only boolean,
            parts integer
        );
    END IF;
END
$$;

-- The sealed origin of an upload body: NULL when it has none, else {"origin", "originAt",
-- "originDevice"} after their checks (all three or none).
CREATE OR REPLACE FUNCTION sync_private.upload_origin(p_data jsonb) RETURNS jsonb
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    IF NOT (p_data ? 'origin' OR p_data ? 'originAt' OR p_data ? 'originDevice') THEN
        RETURN NULL;
    END IF;
    IF NOT (p_data ? 'origin' AND p_data ? 'originAt' AND p_data ? 'originDevice') THEN
        PERFORM sync_private.fail(400, 'INVALID_ARGUMENTS', 'origin, originAt and originDevice go together');
    END IF;
    PERFORM sync_private.check_envelope(p_data -> 'origin', 'p_data.origin', sync_private.origin_limit());
    PERFORM sync_private.integer_member(p_data, 'originAt', 'p_data.originAt', 1, 9223372036854775807);
    PERFORM sync_private.uuid_member(p_data, 'originDevice', 'p_data.originDevice');
    RETURN jsonb_build_object('origin', p_data -> 'origin', 'originAt', p_data -> 'originAt',
                              'originDevice', p_data -> 'originDevice');
END
$$;

-- Keeps a sealed origin of the content under the next origin cursor, unless the same device
-- reported the same capture of it before. The caller holds the account row.
CREATE OR REPLACE FUNCTION sync_private.record_origin(p_account uuid, p_digest text, p_origin jsonb)
RETURNS void LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_at bigint;
    v_device uuid;
    v_seq bigint;
BEGIN
    IF p_origin IS NULL THEN
        RETURN;
    END IF;
    v_at := (p_origin ->> 'originAt')::bigint;
    v_device := (p_origin ->> 'originDevice')::uuid;
    PERFORM 1 FROM sync_data.origins
    WHERE account_id = p_account AND digest = p_digest AND device_id = v_device AND captured_at = v_at;
    IF FOUND THEN
        RETURN;
    END IF;
    PERFORM sync_private.reserve_storage(p_account, octet_length((p_origin -> 'origin')::text));
    UPDATE sync_data.accounts SET origin_cursor = origin_cursor + 1 WHERE account_id = p_account
    RETURNING origin_cursor INTO v_seq;
    INSERT INTO sync_data.origins (account_id, seq, digest, envelope, captured_at, device_id)
    VALUES (p_account, v_seq, p_digest, p_origin -> 'origin', v_at, v_device);
END
$$;

-- One part of an envelope text: 1 byte to 512 KiB of what an envelope is made of (compact JSON
-- of base64 texts: printable ASCII without a backslash, ten quotation marks in all), so a reply
-- that carries it is hardly longer than the part itself.
CREATE OR REPLACE FUNCTION sync_private.part_member(p_data jsonb) RETURNS text
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_text text := sync_private.string_member(p_data, 'data', 'p_data.data');
BEGIN
    IF octet_length(v_text) NOT BETWEEN 1 AND sync_private.part_limit() OR v_text !~ '^[ -~]+$'
        OR strpos(v_text, '\') > 0 OR length(v_text) - length(replace(v_text, '"', '')) > 10 THEN
        PERFORM sync_private.fail(400, 'INVALID_ARGUMENTS',
            'p_data.data must be 1 byte to 512 KiB of an envelope text');
    END IF;
    RETURN v_text;
END
$$;

-- The answer to an upload that ends: {"cursor", "deleted", "duplicate", "event"}, the event
-- being the new one, or for a duplicate the existing one that already holds the content.
CREATE OR REPLACE FUNCTION sync_private.upload_answer(p_event sync_data.events, p_duplicate boolean)
RETURNS jsonb LANGUAGE sql STABLE AS $$
    SELECT jsonb_build_object('cursor', p_event.seq::text, 'deleted', p_event.deleted_at IS NOT NULL,
                              'duplicate', p_duplicate, 'event', p_event.event_id::text)
$$;

-- What an upload finds before it stores anything, with the account row held: an event of its
-- own id (a retry of an upload that went through), the content deleted on the account, or an
-- event of the same content committed within the live window. A live upload is only a duplicate
-- of a live event; one for the history alone may join any. NULL when none of them holds.
CREATE OR REPLACE FUNCTION sync_private.upload_outcome(
    p_account uuid, p_head sync_private.upload_head, p_now bigint)
RETURNS jsonb LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_event sync_data.events;
BEGIN
    SELECT * INTO v_event FROM sync_data.events WHERE account_id = p_account AND event_id = p_head.upload_id;
    IF FOUND THEN
        IF v_event.digest <> p_head.digest OR v_event.device_id <> p_head.device_id
            OR v_event.history_only <> p_head.history_only THEN
            PERFORM sync_private.fail(409, 'EVENT_EXISTS', 'another upload already has this event id');
        END IF;
        RETURN sync_private.upload_answer(v_event, false);
    END IF;
    IF sync_private.content_deleted(p_account, p_head.digest) THEN
        RETURN jsonb_build_object('deleted', true, 'duplicate', false);
    END IF;
    SELECT * INTO v_event FROM sync_data.events
    WHERE account_id = p_account AND digest = p_head.digest AND deleted_at IS NULL
      AND committed_at >= p_now - sync_private.live_window_ms()
      AND (p_head.history_only OR NOT history_only)
    ORDER BY seq DESC LIMIT 1;
    IF FOUND THEN
        RETURN sync_private.upload_answer(v_event, true);
    END IF;
    RETURN NULL;
END
$$;

-- Makes the event of a finished upload: the next cursor (and live cursor, unless it is for the
-- history only), the commit time read with the account row held, so both follow commit order.
-- The parts are the caller's to store.
CREATE OR REPLACE FUNCTION sync_private.commit_event(
    p_account uuid, p_head sync_private.upload_head, p_wire_bytes bigint)
RETURNS sync_data.events LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_seq bigint;
    v_event sync_data.events;
BEGIN
    UPDATE sync_data.accounts
    SET event_cursor = event_cursor + 1,
        live_cursor = CASE WHEN p_head.history_only THEN live_cursor ELSE event_cursor + 1 END
    WHERE account_id = p_account
    RETURNING event_cursor INTO v_seq;
    INSERT INTO sync_data.events AS e (account_id, event_id, seq, device_id, digest, history_only, parts,
                                       wire_bytes, committed_at)
    VALUES (p_account, p_head.upload_id, v_seq, p_head.device_id, p_head.digest, p_head.history_only,
            p_head.parts, p_wire_bytes, sync_private.now_ms())
    RETURNING e.* INTO v_event;
    RETURN v_event;
END
$$;

-- The members of "publish" and "stage": {"id", "device", "parts", "part", "data", "digest",
-- "historyOnly"} and optionally the sealed origin's three.
CREATE OR REPLACE FUNCTION sync_private.upload_members(p_data jsonb, p_low integer)
RETURNS sync_private.upload_head LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_head sync_private.upload_head;
BEGIN
    PERFORM sync_private.require_members(p_data, 'p_data',
        ARRAY['data', 'device', 'digest', 'historyOnly', 'id', 'part', 'parts'],
        ARRAY['origin', 'originAt', 'originDevice']);
    v_head.upload_id := sync_private.uuid_member(p_data, 'id', 'p_data.id');
    v_head.device_id := sync_private.uuid_member(p_data, 'device', 'p_data.device');
    v_head.digest := sync_private.digest_member(p_data, 'digest', 'p_data.digest');
    v_head.history_only := sync_private.boolean_member(p_data, 'historyOnly', 'p_data.historyOnly');
    v_head.parts := sync_private.integer_member(p_data, 'parts', 'p_data.parts', p_low,
        CASE WHEN p_low = 1 THEN 1 ELSE 128 END);
    RETURN v_head;
END
$$;

-- Under a temporary grant an upload is its device's own (p_device: the device the grant was made
-- for; NULL for a login, whose uploads name the account's devices as they are): the upload's
-- device and its origin's must be that one. Any other would make the account's devices take the
-- item for another's; a desktop skips those it takes for its own.
CREATE OR REPLACE FUNCTION sync_private.require_uploader(p_device uuid, p_upload_device uuid, p_origin jsonb)
RETURNS void LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    IF p_device IS NOT NULL AND (p_upload_device <> p_device OR (p_origin ->> 'originDevice')::uuid <> p_device) THEN
        PERFORM sync_private.fail(403, 'NOT_THIS_DEVICE', 'A device uploads only as itself');
    END IF;
END
$$;

-- "publish": an item of one part, stored and committed at once (or answered as above).
CREATE OR REPLACE FUNCTION sync_private.sync_publish(p_account uuid, p_data jsonb, p_now bigint, p_device uuid)
RETURNS jsonb LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_head sync_private.upload_head := sync_private.upload_members(p_data, 1);
    v_data text;
    v_origin jsonb := sync_private.upload_origin(p_data);
    v_answer jsonb;
    v_event sync_data.events;
BEGIN
    PERFORM sync_private.integer_member(p_data, 'part', 'p_data.part', 0, 0);
    v_data := sync_private.part_member(p_data);
    PERFORM sync_private.require_uploader(p_device, v_head.device_id, v_origin);
    PERFORM 1 FROM sync_data.accounts WHERE account_id = p_account FOR NO KEY UPDATE;
    v_answer := sync_private.upload_outcome(p_account, v_head, p_now);
    IF v_answer IS NOT NULL THEN
        IF (v_answer ->> 'deleted')::boolean IS FALSE THEN
            PERFORM sync_private.record_origin(p_account, v_head.digest, v_origin);
        END IF;
        RETURN v_answer;
    END IF;
    PERFORM sync_private.reserve_storage(p_account, octet_length(v_data));
    v_event := sync_private.commit_event(p_account, v_head, octet_length(v_data));
    INSERT INTO sync_data.event_parts (account_id, event_id, part, data)
    VALUES (p_account, v_head.upload_id, 0, v_data);
    PERFORM sync_private.record_origin(p_account, v_head.digest, v_origin);
    RETURN sync_private.upload_answer(v_event, false);
END
$$;

-- Drops an upload in parts and gives its bytes back. The caller holds the account row.
CREATE OR REPLACE FUNCTION sync_private.drop_upload(p_account uuid, p_upload uuid) RETURNS void
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_bytes bigint;
BEGIN
    SELECT coalesce(sum(octet_length(data)), 0) INTO v_bytes FROM sync_data.upload_parts
    WHERE account_id = p_account AND upload_id = p_upload;
    DELETE FROM sync_data.uploads WHERE account_id = p_account AND upload_id = p_upload;
    PERFORM sync_private.reserve_storage(p_account, -v_bytes);
END
$$;

-- "stage": one part of an item of 2 to 128 parts. A part sent again replaces the one staged; an
-- upload whose count, content or device changed starts over. Answers {"deleted", "duplicate"}
-- while the parts go on, or the answer of an ended upload.
CREATE OR REPLACE FUNCTION sync_private.sync_stage(p_account uuid, p_data jsonb, p_now bigint, p_device uuid)
RETURNS jsonb LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_head sync_private.upload_head := sync_private.upload_members(p_data, 2);
    v_part integer;
    v_data text;
    v_origin jsonb := sync_private.upload_origin(p_data);
    v_answer jsonb;
    v_upload sync_data.uploads;
    v_stale uuid;
    v_old bigint;
BEGIN
    v_part := sync_private.integer_member(p_data, 'part', 'p_data.part', 0, v_head.parts - 1);
    v_data := sync_private.part_member(p_data);
    PERFORM sync_private.require_uploader(p_device, v_head.device_id, v_origin);
    PERFORM 1 FROM sync_data.accounts WHERE account_id = p_account FOR NO KEY UPDATE;
    FOR v_stale IN
        SELECT upload_id FROM sync_data.uploads
        WHERE account_id = p_account AND updated_at < p_now - sync_private.upload_life_ms()
    LOOP
        PERFORM sync_private.drop_upload(p_account, v_stale);
    END LOOP;

    v_answer := sync_private.upload_outcome(p_account, v_head, p_now);
    IF v_answer IS NOT NULL THEN
        PERFORM sync_private.drop_upload(p_account, v_head.upload_id);
        IF (v_answer ->> 'duplicate')::boolean THEN
            PERFORM sync_private.record_origin(p_account, v_head.digest, v_origin);
            RETURN v_answer;
        END IF;
        -- A retry of an upload that was committed already, or deleted content: the parts have
        -- nowhere to go.
        RETURN jsonb_build_object('deleted', (v_answer ->> 'deleted')::boolean, 'duplicate', false);
    END IF;

    SELECT * INTO v_upload FROM sync_data.uploads WHERE account_id = p_account AND upload_id = v_head.upload_id;
    IF FOUND AND (v_upload.device_id, v_upload.digest, v_upload.history_only, v_upload.parts)
        IS DISTINCT FROM (v_head.device_id, v_head.digest, v_head.history_only, v_head.parts) THEN
        PERFORM sync_private.drop_upload(p_account, v_head.upload_id);
    END IF;
    INSERT INTO sync_data.uploads AS u (account_id, upload_id, device_id, digest, history_only, parts, origin,
                                        updated_at)
    VALUES (p_account, v_head.upload_id, v_head.device_id, v_head.digest, v_head.history_only, v_head.parts,
            v_origin, p_now)
    ON CONFLICT (account_id, upload_id) DO UPDATE SET origin = excluded.origin, updated_at = excluded.updated_at;
    SELECT octet_length(data) INTO v_old FROM sync_data.upload_parts
    WHERE account_id = p_account AND upload_id = v_head.upload_id AND part = v_part;
    PERFORM sync_private.reserve_storage(p_account, octet_length(v_data) - coalesce(v_old, 0));
    INSERT INTO sync_data.upload_parts AS p (account_id, upload_id, part, data)
    VALUES (p_account, v_head.upload_id, v_part, v_data)
    ON CONFLICT (account_id, upload_id, part) DO UPDATE SET data = excluded.data;
    RETURN jsonb_build_object('deleted', false, 'duplicate', false);
END
$$;

-- "commit" {"id", "digest", "historyOnly"}: makes the staged parts of an upload its event. An
-- upload that lacks a part is refused, and the client sends its parts again.
CREATE OR REPLACE FUNCTION sync_private.sync_commit(p_account uuid, p_data jsonb, p_now bigint, p_device uuid)
RETURNS jsonb LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_id uuid;
    v_digest text;
    v_history boolean;
    v_upload sync_data.uploads;
    v_head sync_private.upload_head;
    v_answer jsonb;
    v_count integer;
    v_bytes bigint;
    v_event sync_data.events;
BEGIN
    PERFORM sync_private.require_members(p_data, 'p_data', ARRAY['digest', 'historyOnly', 'id']);
    v_id := sync_private.uuid_member(p_data, 'id', 'p_data.id');
    v_digest := sync_private.digest_member(p_data, 'digest', 'p_data.digest');
    v_history := sync_private.boolean_member(p_data, 'historyOnly', 'p_data.historyOnly');
    PERFORM 1 FROM sync_data.accounts WHERE account_id = p_account FOR NO KEY UPDATE;

    SELECT * INTO v_event FROM sync_data.events WHERE account_id = p_account AND event_id = v_id;
    IF FOUND THEN
        IF v_event.digest <> v_digest OR v_event.history_only <> v_history THEN
            PERFORM sync_private.fail(409, 'EVENT_EXISTS', 'another upload already has this event id');
        END IF;
        RETURN sync_private.upload_answer(v_event, false);
    END IF;
    SELECT * INTO v_upload FROM sync_data.uploads WHERE account_id = p_account AND upload_id = v_id;
    IF NOT FOUND OR v_upload.digest <> v_digest OR v_upload.history_only <> v_history THEN
        PERFORM sync_private.fail(409, 'UPLOAD_INCOMPLETE', 'no parts of this upload are staged');
    END IF;
    PERFORM sync_private.require_uploader(p_device, v_upload.device_id, v_upload.origin);
    SELECT count(*), coalesce(sum(octet_length(data)), 0) INTO v_count, v_bytes FROM sync_data.upload_parts
    WHERE account_id = p_account AND upload_id = v_id;
    IF v_count <> v_upload.parts THEN
        PERFORM sync_private.fail(409, 'UPLOAD_INCOMPLETE',
            format('%s of the %s parts of this upload are staged', v_count, v_upload.parts));
    END IF;

    v_head := ROW(v_id, v_upload.device_id, v_digest, v_history, v_upload.parts)::sync_private.upload_head;
    v_answer := sync_private.upload_outcome(p_account, v_head, p_now);
    IF v_answer IS NOT NULL THEN
        PERFORM sync_private.drop_upload(p_account, v_id);
        IF (v_answer ->> 'duplicate')::boolean THEN
            PERFORM sync_private.record_origin(p_account, v_digest, v_upload.origin);
        END IF;
        RETURN v_answer;
    END IF;
    v_event := sync_private.commit_event(p_account, v_head, v_bytes);
    INSERT INTO sync_data.event_parts (account_id, event_id, part, data)
    SELECT account_id, upload_id, part, data FROM sync_data.upload_parts
    WHERE account_id = p_account AND upload_id = v_id;
    DELETE FROM sync_data.uploads WHERE account_id = p_account AND upload_id = v_id;
    PERFORM sync_private.record_origin(p_account, v_digest, v_upload.origin);
    RETURN sync_private.upload_answer(v_event, false);
END
$$;

-- The inline content of an event: its one part, when the envelope is short enough.
CREATE OR REPLACE FUNCTION sync_private.inline_content(p_account uuid, p_event sync_data.events) RETURNS text
LANGUAGE sql STABLE SET search_path = pg_catalog, pg_temp AS $$
    SELECT p.data FROM sync_data.event_parts p
    WHERE p.account_id = p_account AND p.event_id = p_event.event_id AND p.part = 0
      AND p_event.deleted_at IS NULL AND p_event.parts = 1 AND p_event.wire_bytes <= sync_private.inline_limit()
$$;

-- "event" {"id"}: that event, whether or not it is deleted.
CREATE OR REPLACE FUNCTION sync_private.sync_event(p_account uuid, p_data jsonb) RETURNS jsonb
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_id uuid;
    v_event sync_data.events;
BEGIN
    PERFORM sync_private.require_members(p_data, 'p_data', ARRAY['id']);
    v_id := sync_private.uuid_member(p_data, 'id', 'p_data.id');
    SELECT * INTO v_event FROM sync_data.events WHERE account_id = p_account AND event_id = v_id;
    IF NOT FOUND THEN
        PERFORM sync_private.fail(404, 'EVENT_NOT_FOUND', 'the account has no such event');
    END IF;
    RETURN sync_private.event_json(v_event, sync_private.inline_content(p_account, v_event));
END
$$;

-- "part" {"id", "part"}: {"data": that part of the envelope text}, or {"deleted": true}.
CREATE OR REPLACE FUNCTION sync_private.sync_part(p_account uuid, p_data jsonb) RETURNS jsonb
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_id uuid;
    v_event sync_data.events;
    v_part integer;
    v_text text;
BEGIN
    PERFORM sync_private.require_members(p_data, 'p_data', ARRAY['id', 'part']);
    v_id := sync_private.uuid_member(p_data, 'id', 'p_data.id');
    SELECT * INTO v_event FROM sync_data.events WHERE account_id = p_account AND event_id = v_id;
    IF NOT FOUND THEN
        PERFORM sync_private.fail(404, 'EVENT_NOT_FOUND', 'the account has no such event');
    END IF;
    v_part := sync_private.integer_member(p_data, 'part', 'p_data.part', 0, v_event.parts - 1);
    IF v_event.deleted_at IS NOT NULL THEN
        RETURN jsonb_build_object('deleted', true);
    END IF;
    SELECT data INTO v_text FROM sync_data.event_parts
    WHERE account_id = p_account AND event_id = v_id AND part = v_part;
    RETURN jsonb_build_object('data', v_text);
END
$$;

-- "pull" {"after", "originAfter"}: the next events after the cursor, at most 20 of them, oldest
-- first ("scanned" counts them, deleted ones too, which are left out of "events"; "through" is
-- the cursor of the last, or "after" itself), and the next sealed origins after "originAfter",
-- as many as fit a budget ("originThrough" likewise).
CREATE OR REPLACE FUNCTION sync_private.sync_pull(p_account uuid, p_data jsonb) RETURNS jsonb
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_after bigint;
    v_origin_after bigint;
    v_events jsonb;
    v_scanned integer;
    v_through bigint;
    v_origins jsonb;
    v_origin_through bigint;
BEGIN
    PERFORM sync_private.require_members(p_data, 'p_data', ARRAY['after', 'originAfter']);
    v_after := sync_private.cursor_member(p_data, 'after', 'p_data.after');
    v_origin_after := sync_private.cursor_member(p_data, 'originAfter', 'p_data.originAfter');

    SELECT coalesce(jsonb_agg(page.event ORDER BY page.seq) FILTER (WHERE page.live), '[]'::jsonb),
           count(*), coalesce(max(page.seq), v_after)
    INTO v_events, v_scanned, v_through
    FROM (SELECT e.seq, e.deleted_at IS NULL AS live,
                 sync_private.event_json(e, sync_private.inline_content(p_account, e)) AS event
          FROM sync_data.events e WHERE e.account_id = p_account AND e.seq > v_after
          ORDER BY e.seq LIMIT sync_private.event_page()) page;

    -- Origins while the bytes before each stay within the budget, so there is always a first.
    SELECT coalesce(jsonb_agg(page.origin ORDER BY page.seq), '[]'::jsonb), coalesce(max(page.seq), v_origin_after)
    INTO v_origins, v_origin_through
    FROM (SELECT o.seq, jsonb_build_object('digest', o.digest, 'envelope', o.envelope,
                                           'capturedAt', o.captured_at, 'device', o.device_id::text) AS origin,
                 sum(octet_length(o.envelope::text)) OVER (ORDER BY o.seq) - octet_length(o.envelope::text)
                     AS before_it
          FROM sync_data.origins o WHERE o.account_id = p_account AND o.seq > v_origin_after
          ORDER BY o.seq LIMIT 256) page
    WHERE page.before_it < sync_private.origin_budget();

    RETURN jsonb_build_object('events', v_events, 'scanned', v_scanned, 'through', v_through::text,
                              'origins', v_origins, 'originThrough', v_origin_through::text);
END
$$;

-- "recent" {"after"} or {"after", "before"}: the events of the live window after "after" (and
-- before "before"), newest first, at most 20; "head" is the account's newest cursor, read in the
-- same snapshot as the events, and a full page says with "before" where it stopped. "serverNow"
-- is read after the events, so every event listed was committed before it.
CREATE OR REPLACE FUNCTION sync_private.sync_recent(p_account uuid, p_data jsonb) RETURNS jsonb
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_after bigint;
    v_before bigint;
    v_since bigint := sync_private.now_ms() - sync_private.live_window_ms();
    v_head bigint;
    v_events jsonb;
    v_count integer;
    v_lowest bigint;
    v_reply jsonb;
BEGIN
    PERFORM sync_private.require_members(p_data, 'p_data', ARRAY['after'], ARRAY['before']);
    v_after := sync_private.cursor_member(p_data, 'after', 'p_data.after');
    IF p_data ? 'before' THEN
        v_before := sync_private.cursor_member(p_data, 'before', 'p_data.before');
    END IF;
    SELECT a.event_cursor, page.events, page.count, page.lowest INTO v_head, v_events, v_count, v_lowest
    FROM sync_data.accounts a,
         LATERAL (SELECT coalesce(jsonb_agg(listed.event ORDER BY listed.seq DESC), '[]'::jsonb) AS events,
                         count(*) AS count, min(listed.seq) AS lowest
                  FROM (SELECT e.seq, sync_private.event_json(e, sync_private.inline_content(p_account, e)) AS event
                        FROM sync_data.events e
                        WHERE e.account_id = p_account AND e.seq > v_after
                          AND (v_before IS NULL OR e.seq < v_before)
                          AND e.deleted_at IS NULL AND e.committed_at >= v_since
                        ORDER BY e.seq DESC LIMIT sync_private.event_page()) listed) page
    WHERE a.account_id = p_account;
    v_reply := jsonb_build_object('events', v_events, 'head', v_head::text);
    IF v_count = sync_private.event_page() THEN
        v_reply := v_reply || jsonb_build_object('before', v_lowest::text);
    END IF;
    RETURN v_reply || jsonb_build_object('serverNow', sync_private.now_ms());
END
$$;

-- One action of the sync function for the account, whoever asks for it: a signed-in device here
-- (p_device NULL), a temporarily connected one through its grant (p_device: the grant's device).
CREATE OR REPLACE FUNCTION sync_private.sync_action(
    p_account uuid, p_action text, p_data jsonb, p_now bigint, p_device uuid)
RETURNS jsonb LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    CASE p_action
        WHEN 'vault' THEN RETURN sync_private.sync_vault(p_account, p_data, p_now);
        WHEN 'head' THEN RETURN sync_private.sync_head(p_account, p_data);
        WHEN 'publish' THEN RETURN sync_private.sync_publish(p_account, p_data, p_now, p_device);
        WHEN 'stage' THEN RETURN sync_private.sync_stage(p_account, p_data, p_now, p_device);
        WHEN 'commit' THEN RETURN sync_private.sync_commit(p_account, p_data, p_now, p_device);
        WHEN 'event' THEN RETURN sync_private.sync_event(p_account, p_data);
        WHEN 'part' THEN RETURN sync_private.sync_part(p_account, p_data);
        WHEN 'pull' THEN RETURN sync_private.sync_pull(p_account, p_data);
        WHEN 'recent' THEN RETURN sync_private.sync_recent(p_account, p_data);
        ELSE PERFORM sync_private.fail(400, 'UNKNOWN_ACTION',
            format('unknown action %s', sync_private.quoted(p_action)));
    END CASE;
    RETURN NULL;
END
$$;

-- REST function "clipboard_sync_v3", body {"p_action", "p_data"}.
CREATE OR REPLACE FUNCTION sync_api.clipboard_sync_v3(
    p_account uuid, p_session uuid, p_expires bigint, p_args jsonb)
RETURNS jsonb LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_now bigint := sync_private.begin_call(p_account, p_session, p_expires, p_args, ARRAY['p_action', 'p_data']);
BEGIN
    RETURN sync_private.sync_action(p_account, sync_private.string_member(p_args, 'p_action', 'p_action'),
        p_args -> 'p_data', v_now, NULL);
END
$$;
