-- "clipboard_sync_v3": the account's vault check value and its head cursor.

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

-- One action of the sync function for the account, whoever asks for it (a signed-in device here,
-- a temporarily connected one through its grant).
CREATE OR REPLACE FUNCTION sync_private.sync_action(p_account uuid, p_action text, p_data jsonb, p_now bigint)
RETURNS jsonb LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    CASE p_action
        WHEN 'vault' THEN RETURN sync_private.sync_vault(p_account, p_data, p_now);
        WHEN 'head' THEN RETURN sync_private.sync_head(p_account, p_data);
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
        p_args -> 'p_data', v_now);
END
$$;
