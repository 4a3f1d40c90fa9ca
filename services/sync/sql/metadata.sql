-- "clipboard_metadata_v1": the favourites and groups the devices of an account share, as sealed
-- entities with revisions. The entity "groups" holds the group list; every other entity is named
-- by a content digest and holds that content's favourite, groups and deletion. Besides the sealed
-- payload the service keeps the few fields in clear that it acts on, and repeats them as sent.
--
-- The account's shared state starts once: one desktop, the initializer, seeds it and finishes
-- it. It holds a lease that its "begin" and "put" renew, so another desktop takes over when it
-- vanishes. Replies stay below the 2 MiB the clients read of this function.

-- Entities per page (a client counts 100 as a full page), and the bytes a page stays within.
CREATE OR REPLACE FUNCTION sync_private.metadata_page() RETURNS integer
LANGUAGE sql IMMUTABLE AS $$ SELECT 100 $$;

CREATE OR REPLACE FUNCTION sync_private.metadata_budget() RETURNS integer
LANGUAGE sql IMMUTABLE AS $$ SELECT 1900000 $$;

-- How long an initializer holds the account without a "begin" or "put": longer than the longest
-- pause between two sync passes of a client that is retrying.
CREATE OR REPLACE FUNCTION sync_private.initializer_lease_ms() RETURNS bigint
LANGUAGE sql IMMUTABLE AS $$ SELECT 120000::bigint $$;

-- The platforms that may seed an account: desktops, which hold a whole history.
CREATE OR REPLACE FUNCTION sync_private.seeding_platform(p_platform text) RETURNS boolean
LANGUAGE sql IMMUTABLE AS $$
    SELECT p_platform IN ('Windows', 'Linux', 'macOS')
$$;

-- An entity as the clients read it: {"entity", "operation", "envelope", "revision", "favorite",
-- "groupIds", "deleted", "reason", "device", "cursor"}, and for an item the account keeps
-- (favourite or in a group) the newest live event of its content as "event", so a device that
-- lacks the item can fetch it.
CREATE OR REPLACE FUNCTION sync_private.entity_json(p_account uuid, p_entity sync_data.metadata_entities)
RETURNS jsonb LANGUAGE sql STABLE SET search_path = pg_catalog, pg_temp AS $$
    SELECT jsonb_build_object('entity', p_entity.entity, 'operation', p_entity.operation::text,
                              'envelope', p_entity.envelope, 'revision', p_entity.revision::text,
                              'favorite', p_entity.favorite, 'groupIds', p_entity.group_ids,
                              'deleted', p_entity.deleted, 'reason', p_entity.reason,
                              'device', p_entity.device_id::text, 'cursor', p_entity.seq::text)
           || coalesce((SELECT jsonb_build_object('event', sync_private.event_json(e, NULL))
                        FROM sync_data.events e
                        WHERE e.account_id = p_account AND e.digest = p_entity.entity AND e.deleted_at IS NULL
                          AND p_entity.entity <> 'groups' AND NOT p_entity.deleted
                          AND (p_entity.favorite OR jsonb_array_length(p_entity.group_ids) > 0)
                        ORDER BY e.seq DESC LIMIT 1), '{}'::jsonb)
$$;

-- The account's shared state and a page of its entities after p_after in cursor order:
-- {"initialized", "initializer", "changes"}.
CREATE OR REPLACE FUNCTION sync_private.metadata_state(p_account uuid, p_after bigint, p_changes boolean)
RETURNS jsonb LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_initialized boolean;
    v_initializer uuid;
    v_changes jsonb := '[]'::jsonb;
BEGIN
    SELECT metadata_initialized, metadata_initializer INTO v_initialized, v_initializer
    FROM sync_data.accounts WHERE account_id = p_account;
    IF p_changes THEN
        -- Entities while the bytes before each stay within the budget, so there is always a first.
        SELECT coalesce(jsonb_agg(page.entity ORDER BY page.seq), '[]'::jsonb) INTO v_changes
        FROM (SELECT listed.seq, listed.entity,
                     sum(octet_length(listed.entity::text)) OVER (ORDER BY listed.seq)
                         - octet_length(listed.entity::text) AS before_it
              FROM (SELECT m.seq, sync_private.entity_json(p_account, m) AS entity
                    FROM sync_data.metadata_entities m WHERE m.account_id = p_account AND m.seq > p_after
                    ORDER BY m.seq LIMIT sync_private.metadata_page()) listed) page
        WHERE page.before_it < sync_private.metadata_budget();
    END IF;
    RETURN jsonb_build_object('initialized', v_initialized, 'initializer', v_initializer::text,
                              'changes', v_changes);
END
$$;

-- "pull" {"after"}: the state and the entities changed after the metadata cursor.
CREATE OR REPLACE FUNCTION sync_private.metadata_pull(p_account uuid, p_data jsonb) RETURNS jsonb
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    PERFORM sync_private.require_members(p_data, 'p_data', ARRAY['after']);
    RETURN sync_private.metadata_state(p_account, sync_private.cursor_member(p_data, 'after', 'p_data.after'),
        true);
END
$$;

-- Renews the lease of the initializer when it is this device. The caller holds the account row.
CREATE OR REPLACE FUNCTION sync_private.renew_initializer(p_account uuid, p_device uuid, p_now bigint)
RETURNS void LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    UPDATE sync_data.accounts SET metadata_lease_until = p_now + sync_private.initializer_lease_ms()
    WHERE account_id = p_account AND NOT metadata_initialized AND metadata_initializer = p_device;
END
$$;

-- "begin" {"device", "platform"}: before the shared state exists, the first desktop to ask
-- becomes its initializer, and stays so while it renews its lease; when the lease has run out
-- the next desktop to ask takes over. Once the state exists the answer carries its first page of
-- entities, in place of the pull that found it missing.
CREATE OR REPLACE FUNCTION sync_private.metadata_begin(p_account uuid, p_data jsonb, p_now bigint)
RETURNS jsonb LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_device uuid;
    v_platform text;
    v_initialized boolean;
BEGIN
    PERFORM sync_private.require_members(p_data, 'p_data', ARRAY['device', 'platform']);
    v_device := sync_private.uuid_member(p_data, 'device', 'p_data.device');
    v_platform := sync_private.string_member(p_data, 'platform', 'p_data.platform');
    IF octet_length(v_platform) NOT BETWEEN 1 AND 32 THEN
        PERFORM sync_private.fail(400, 'INVALID_ARGUMENTS', 'p_data.platform must be 1 to 32 bytes');
    END IF;
    UPDATE sync_data.accounts
    SET metadata_initializer = v_device, metadata_lease_until = p_now + sync_private.initializer_lease_ms()
    WHERE account_id = p_account AND NOT metadata_initialized
      AND (metadata_initializer = v_device
           OR (sync_private.seeding_platform(v_platform)
               AND (metadata_initializer IS NULL OR metadata_lease_until <= p_now)));
    SELECT metadata_initialized INTO v_initialized FROM sync_data.accounts WHERE account_id = p_account;
    RETURN sync_private.metadata_state(p_account, 0, v_initialized);
END
$$;

-- Marks the events of a deleted content deleted and drops their parts and any upload of it
-- still on its way, giving their bytes back. The caller holds the account row.
CREATE OR REPLACE FUNCTION sync_private.delete_content(p_account uuid, p_digest text, p_now bigint)
RETURNS void LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_bytes bigint;
    v_upload uuid;
BEGIN
    SELECT coalesce(sum(octet_length(p.data)), 0) INTO v_bytes
    FROM sync_data.events e JOIN sync_data.event_parts p ON p.account_id = e.account_id AND p.event_id = e.event_id
    WHERE e.account_id = p_account AND e.digest = p_digest AND e.deleted_at IS NULL;
    DELETE FROM sync_data.event_parts p USING sync_data.events e
    WHERE p.account_id = p_account AND e.account_id = p.account_id AND e.event_id = p.event_id
      AND e.digest = p_digest AND e.deleted_at IS NULL;
    UPDATE sync_data.events SET deleted_at = p_now
    WHERE account_id = p_account AND digest = p_digest AND deleted_at IS NULL;
    PERFORM sync_private.reserve_storage(p_account, -v_bytes);
    FOR v_upload IN SELECT upload_id FROM sync_data.uploads WHERE account_id = p_account AND digest = p_digest LOOP
        PERFORM sync_private.drop_upload(p_account, v_upload);
    END LOOP;
END
$$;

-- "put" {"entity", "operation", "base", "device", "envelope", "favorite", "groupIds", "deleted",
-- "reason"}: a device's change of one entity, made on the revision "base". On the current
-- revision it becomes the next one; on any other nothing is stored and the answer is the current
-- revision, so the device drops its stale change. A change sent again (its answer lost) gets the
-- revision it made. Answers {"row": the entity}.
CREATE OR REPLACE FUNCTION sync_private.metadata_put(p_account uuid, p_data jsonb, p_now bigint)
RETURNS jsonb LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_entity text;
    v_operation uuid;
    v_base bigint;
    v_device uuid;
    v_favorite boolean;
    v_groups jsonb;
    v_deleted boolean;
    v_reason text;
    v_bytes integer;
    v_current sync_data.metadata_entities;
    v_seq bigint;
BEGIN
    PERFORM sync_private.require_members(p_data, 'p_data',
        ARRAY['base', 'deleted', 'device', 'entity', 'envelope', 'favorite', 'groupIds', 'operation', 'reason']);
    v_entity := sync_private.string_member(p_data, 'entity', 'p_data.entity');
    IF v_entity <> 'groups' AND v_entity !~ '^[0-9a-f]{64}$' THEN
        PERFORM sync_private.fail(400, 'INVALID_ARGUMENTS', 'p_data.entity must be "groups" or a content digest');
    END IF;
    v_operation := sync_private.uuid_member(p_data, 'operation', 'p_data.operation');
    v_base := sync_private.cursor_member(p_data, 'base', 'p_data.base');
    v_device := sync_private.uuid_member(p_data, 'device', 'p_data.device');
    PERFORM sync_private.check_envelope(p_data -> 'envelope', 'p_data.envelope', 65536);
    v_favorite := sync_private.boolean_member(p_data, 'favorite', 'p_data.favorite');
    v_deleted := sync_private.boolean_member(p_data, 'deleted', 'p_data.deleted');
    v_reason := sync_private.string_member(p_data, 'reason', 'p_data.reason');
    IF v_reason NOT IN ('', 'explicit', 'expired') THEN
        PERFORM sync_private.fail(400, 'INVALID_ARGUMENTS', 'p_data.reason must be "", "explicit" or "expired"');
    END IF;
    v_groups := p_data -> 'groupIds';
    IF jsonb_typeof(v_groups) IS DISTINCT FROM 'array' OR jsonb_array_length(v_groups) > 256
        OR EXISTS (SELECT 1 FROM jsonb_array_elements(v_groups) AS g
                   WHERE jsonb_typeof(g) <> 'string' OR octet_length(g #>> '{}') NOT BETWEEN 1 AND 64) THEN
        PERFORM sync_private.fail(400, 'INVALID_ARGUMENTS',
            'p_data.groupIds must be at most 256 group ids of 1 to 64 bytes');
    END IF;
    IF v_entity = 'groups' AND (v_favorite OR v_deleted) THEN
        PERFORM sync_private.fail(400, 'INVALID_ARGUMENTS', 'the group list is neither a favourite nor deleted');
    END IF;

    PERFORM 1 FROM sync_data.accounts WHERE account_id = p_account FOR NO KEY UPDATE;
    PERFORM sync_private.renew_initializer(p_account, v_device, p_now);
    SELECT * INTO v_current FROM sync_data.metadata_entities WHERE account_id = p_account AND entity = v_entity;
    IF FOUND AND (v_current.operation = v_operation OR v_current.revision <> v_base) THEN
        RETURN jsonb_build_object('row', sync_private.entity_json(p_account, v_current));
    END IF;

    v_bytes := octet_length((p_data -> 'envelope')::text);
    PERFORM sync_private.reserve_storage(p_account, v_bytes - coalesce(v_current.envelope_bytes, 0));
    UPDATE sync_data.accounts SET metadata_cursor = metadata_cursor + 1 WHERE account_id = p_account
    RETURNING metadata_cursor INTO v_seq;
    INSERT INTO sync_data.metadata_entities AS m (account_id, entity, revision, operation, device_id, envelope,
                                                  envelope_bytes, favorite, group_ids, deleted, reason, seq,
                                                  updated_at)
    VALUES (p_account, v_entity, coalesce(v_current.revision, v_base) + 1, v_operation, v_device,
            p_data -> 'envelope', v_bytes, v_favorite, v_groups, v_deleted, v_reason, v_seq, p_now)
    ON CONFLICT (account_id, entity) DO UPDATE
        SET revision = excluded.revision, operation = excluded.operation, device_id = excluded.device_id,
            envelope = excluded.envelope, envelope_bytes = excluded.envelope_bytes, favorite = excluded.favorite,
            group_ids = excluded.group_ids, deleted = excluded.deleted, reason = excluded.reason,
            seq = excluded.seq, updated_at = excluded.updated_at
    RETURNING m.* INTO v_current;
    IF v_deleted AND v_entity <> 'groups' THEN
        PERFORM sync_private.delete_content(p_account, v_entity, p_now);
    END IF;
    RETURN jsonb_build_object('row', sync_private.entity_json(p_account, v_current));
END
$$;

-- "finish" {"device"}: the initializer says the shared state is complete. Only the initializer
-- may; saying it again changes nothing.
CREATE OR REPLACE FUNCTION sync_private.metadata_finish(p_account uuid, p_data jsonb) RETURNS jsonb
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_device uuid;
    v_initializer uuid;
BEGIN
    PERFORM sync_private.require_members(p_data, 'p_data', ARRAY['device']);
    v_device := sync_private.uuid_member(p_data, 'device', 'p_data.device');
    SELECT metadata_initializer INTO v_initializer FROM sync_data.accounts
    WHERE account_id = p_account FOR NO KEY UPDATE;
    IF v_initializer IS DISTINCT FROM v_device THEN
        PERFORM sync_private.fail(409, 'NOT_INITIALIZER', 'only the initializer finishes the shared state');
    END IF;
    UPDATE sync_data.accounts SET metadata_initialized = true, metadata_lease_until = NULL
    WHERE account_id = p_account;
    RETURN sync_private.metadata_state(p_account, 0, false);
END
$$;

-- One action of the metadata function for the account.
CREATE OR REPLACE FUNCTION sync_private.metadata_action(p_account uuid, p_action text, p_data jsonb, p_now bigint)
RETURNS jsonb LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    CASE p_action
        WHEN 'pull' THEN RETURN sync_private.metadata_pull(p_account, p_data);
        WHEN 'begin' THEN RETURN sync_private.metadata_begin(p_account, p_data, p_now);
        WHEN 'put' THEN RETURN sync_private.metadata_put(p_account, p_data, p_now);
        WHEN 'finish' THEN RETURN sync_private.metadata_finish(p_account, p_data);
        ELSE PERFORM sync_private.fail(400, 'UNKNOWN_ACTION',
            format('unknown action %s', sync_private.quoted(p_action)));
    END CASE;
    RETURN NULL;
END
$$;

-- REST function "clipboard_metadata_v1", body {"p_action", "p_data"}.
CREATE OR REPLACE FUNCTION sync_api.clipboard_metadata_v1(
    p_account uuid, p_session uuid, p_expires bigint, p_args jsonb)
RETURNS jsonb LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_now bigint := sync_private.begin_call(p_account, p_session, p_expires, p_args, ARRAY['p_action', 'p_data']);
BEGIN
    RETURN sync_private.metadata_action(p_account, sync_private.string_member(p_args, 'p_action', 'p_action'),
        p_args -> 'p_data', v_now);
END
$$;
