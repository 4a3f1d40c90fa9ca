-- The test hooks' side in the database: the mail sink, the clock offset, quotas, the end of a
-- grant and the reset. Only a development or test database gets this file (scripts/sync-service.sh
-- applies it after install.sql); a gateway calls these functions only with its test hooks on.
\set ON_ERROR_STOP on
BEGIN;
SET LOCAL ROLE quorvel_sync_owner;
SET LOCAL client_min_messages = warning;

CREATE SCHEMA IF NOT EXISTS sync_testing;

-- Mail that a gateway in sink mode "sends": the tests read the codes from here.
CREATE TABLE IF NOT EXISTS sync_testing.mail_sink (
    id bigserial PRIMARY KEY,
    recipient text NOT NULL,
    subject text NOT NULL,
    body text NOT NULL,
    sent_at bigint NOT NULL
);

CREATE OR REPLACE FUNCTION sync_testing.sink_mail(p_recipient text, p_subject text, p_body text) RETURNS void
LANGUAGE sql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
    INSERT INTO sync_testing.mail_sink (recipient, subject, body, sent_at)
    VALUES (p_recipient, p_subject, p_body, sync_private.now_ms())
$$;

-- The mail sent to an address (in any of its case forms), oldest first: [{"to", "subject", "text", "sentAt"}].
CREATE OR REPLACE FUNCTION sync_testing.read_mail(p_recipient text) RETURNS jsonb
LANGUAGE sql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
    SELECT coalesce(jsonb_agg(jsonb_build_object('to', recipient, 'subject', subject, 'text', body,
                                                 'sentAt', sent_at) ORDER BY id), '[]'::jsonb)
    FROM sync_testing.mail_sink WHERE sync_private.email_key(recipient) = sync_private.email_key(p_recipient)
$$;

CREATE OR REPLACE FUNCTION sync_testing.set_clock_offset(p_offset_ms bigint) RETURNS void
LANGUAGE sql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
    UPDATE sync_data.service_settings SET clock_offset_ms = p_offset_ms
$$;

-- The byte limit of one account, or with p_account NULL the default of every account; NULL bytes
-- lifts it.
CREATE OR REPLACE FUNCTION sync_testing.set_quota(p_account uuid, p_bytes bigint) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    IF p_account IS NULL THEN
        UPDATE sync_data.service_settings SET account_quota_bytes = p_bytes;
    ELSE
        UPDATE sync_data.accounts SET quota_bytes = p_bytes WHERE account_id = p_account;
        IF NOT FOUND THEN
            PERFORM sync_private.fail(404, 'NOT_FOUND', 'no such account');
        END IF;
    END IF;
END
$$;

CREATE OR REPLACE FUNCTION sync_testing.set_storage_closed(p_closed boolean) RETURNS void
LANGUAGE sql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
    UPDATE sync_data.service_settings SET storage_closed = p_closed
$$;

-- Ends a grant as the pairing service would: "revoke" marks it revoked, "expire" moves its end to
-- now.
CREATE OR REPLACE FUNCTION sync_testing.end_grant(p_grant text, p_how text) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_now bigint := sync_private.now_ms();
BEGIN
    IF p_how = 'revoke' THEN
        UPDATE sync_data.grants SET revoked_at = v_now WHERE grant_id = p_grant;
    ELSIF p_how = 'expire' THEN
        UPDATE sync_data.grants SET expires_at = least(expires_at, v_now) WHERE grant_id = p_grant;
    ELSE
        PERFORM sync_private.fail(400, 'INVALID_ARGUMENTS', 'end must be "revoke" or "expire"');
    END IF;
    IF NOT FOUND THEN
        PERFORM sync_private.fail(404, 'NOT_FOUND', 'no such grant');
    END IF;
END
$$;

-- Serves an entity again as it was once answered (p_row, as the metadata function wrote it): its
-- revision, operation, sealed payload and clear fields become the current row again under the
-- account's next metadata cursor, so the devices pull an older revision once more.
CREATE OR REPLACE FUNCTION sync_testing.replay_entity(p_account uuid, p_row jsonb) RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_seq bigint;
BEGIN
    UPDATE sync_data.accounts SET metadata_cursor = metadata_cursor + 1 WHERE account_id = p_account
    RETURNING metadata_cursor INTO v_seq;
    UPDATE sync_data.metadata_entities
    SET revision = (p_row ->> 'revision')::bigint, operation = (p_row ->> 'operation')::uuid,
        envelope = p_row -> 'envelope', favorite = (p_row -> 'favorite')::boolean, group_ids = p_row -> 'groupIds',
        deleted = (p_row -> 'deleted')::boolean, reason = p_row ->> 'reason', seq = v_seq
    WHERE account_id = p_account AND entity = p_row ->> 'entity';
    IF NOT FOUND THEN
        PERFORM sync_private.fail(404, 'NOT_FOUND', 'no such entity');
    END IF;
END
$$;

-- Every account with all it holds, the mail and the settings, back to a fresh service.
CREATE OR REPLACE FUNCTION sync_testing.reset() RETURNS void
LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, pg_temp AS $$
BEGIN
    TRUNCATE sync_data.pairing_nonces, sync_data.pairings, sync_data.metadata_entities, sync_data.event_parts, sync_data.events, sync_data.upload_parts, sync_data.uploads,
        sync_data.origins, sync_data.devices, sync_data.grants, sync_data.vaults, sync_data.sessions,
        sync_data.accounts, sync_data.account_emails, sync_data.login_codes, sync_testing.mail_sink;
    UPDATE sync_data.service_settings
    SET clock_offset_ms = 0, account_quota_bytes = NULL, storage_closed = false, live_window_ms = 300000;
END
$$;

REVOKE ALL ON SCHEMA sync_testing FROM PUBLIC;
REVOKE ALL ON ALL TABLES IN SCHEMA sync_testing FROM PUBLIC;
REVOKE EXECUTE ON ALL FUNCTIONS IN SCHEMA sync_testing FROM PUBLIC;
GRANT USAGE ON SCHEMA sync_testing TO quorvel_sync_gateway;
GRANT EXECUTE ON ALL FUNCTIONS IN SCHEMA sync_testing TO quorvel_sync_gateway;
COMMIT;
