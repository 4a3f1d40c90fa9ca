-- Who may do what: the gateway's role may call the functions of sync_auth and sync_api and
-- nothing else; it reads and writes no table itself. Those functions run as the owner.
REVOKE ALL ON SCHEMA sync_data, sync_private, sync_crypto, sync_auth, sync_api FROM PUBLIC;
REVOKE ALL ON ALL TABLES IN SCHEMA sync_data FROM PUBLIC;
REVOKE EXECUTE ON ALL FUNCTIONS IN SCHEMA sync_private, sync_auth, sync_api FROM PUBLIC;
GRANT USAGE ON SCHEMA sync_auth, sync_api TO quorvel_sync_gateway;
GRANT EXECUTE ON ALL FUNCTIONS IN SCHEMA sync_auth, sync_api TO quorvel_sync_gateway;
