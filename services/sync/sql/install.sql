-- Installs the sync service's schema into the current database, or brings it up to date. Run it
-- as a superuser or as a member of quorvel_sync_owner (the role that owns the database), with the
-- constants file passed in:
--
--   psql -d quorvel_sync -v constants="$(cat config/cloud-constants.json)" -f services/sync/sql/install.sql
--
-- The roles quorvel_sync_owner and quorvel_sync_gateway must exist (see the service README).
\set ON_ERROR_STOP on
BEGIN;
SET LOCAL ROLE quorvel_sync_owner;
SET LOCAL client_min_messages = warning;
\ir schema.sql
\ir common.sql
\ir constants.sql
\ir auth.sql
\ir devices.sql
\ir sync.sql
\ir metadata.sql
\ir pairing.sql
\ir maintenance.sql
SELECT sync_private.load_constants(:'constants') AS loaded \gset
SELECT sync_private.fold_kept_addresses() AS folded \gset
\ir privileges.sql
COMMIT;
