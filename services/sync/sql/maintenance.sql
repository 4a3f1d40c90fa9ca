-- Housekeeping across accounts, for a periodic job of the host (for example daily, as the owner
-- role: SELECT sync_maintenance.purge();). The REST functions clear what they meet on their own
-- account; this removes what nobody meets again: pairings ended over a day ago with their nonces
-- (a pairing with a live grant stays while the grant lasts), and sessions that ended.
CREATE SCHEMA IF NOT EXISTS sync_maintenance;

CREATE OR REPLACE FUNCTION sync_maintenance.purge() RETURNS jsonb
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_now bigint := sync_private.now_ms();
    v_before bigint := v_now - 86400000;
    v_pairings integer;
    v_sessions integer;
BEGIN
    DELETE FROM sync_data.pairing_nonces n
    WHERE n.expires_at <= v_now;
    DELETE FROM sync_data.pairings p
    WHERE p.expires_at < v_before AND coalesce(p.grant_expires_at, 0) < v_before;
    GET DIAGNOSTICS v_pairings = ROW_COUNT;
    DELETE FROM sync_data.sessions s WHERE s.expires_at <= v_now;
    GET DIAGNOSTICS v_sessions = ROW_COUNT;
    RETURN jsonb_build_object('pairings', v_pairings, 'sessions', v_sessions);
END
$$;

REVOKE ALL ON SCHEMA sync_maintenance FROM PUBLIC;
REVOKE EXECUTE ON ALL FUNCTIONS IN SCHEMA sync_maintenance FROM PUBLIC;
