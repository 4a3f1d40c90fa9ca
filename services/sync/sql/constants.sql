-- The cloud-wide constants, taken from config/cloud-constants.json (the one file the desktop
-- program, the service and the test phone all read), each with the byte length every device
-- relies on. A database that holds other values refuses the file instead of changing them under
-- the devices that use them.
CREATE OR REPLACE FUNCTION sync_private.load_constants(p_json text) RETURNS void
LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp AS $$
DECLARE
    v_json jsonb := p_json::jsonb;
    v_entry record;
    v_value text;
    v_stored text;
BEGIN
    FOR v_entry IN
        SELECT * FROM (VALUES
            ('environment', ARRAY['environment'], 45),
            ('dedup_label', ARRAY['labels', 'dedup'], 24),
            ('request_label', ARRAY['labels', 'request'], 26),
            ('rpc_key_label', ARRAY['labels', 'rpcKey'], 26),
            ('pairing_transcript_label', ARRAY['labels', 'pairingTranscript'], 26),
            ('join_label', ARRAY['labels', 'join'], 7),
            ('vault_label', ARRAY['labels', 'vault'], 24),
            ('vault_check_label', ARRAY['labels', 'vaultCheck'], 11)) AS c (name, path, bytes)
    LOOP
        IF jsonb_typeof(v_json #> v_entry.path) IS DISTINCT FROM 'string' THEN
            RAISE EXCEPTION 'cloud-constants.json: % is missing or not a string', array_to_string(v_entry.path, '.');
        END IF;
        v_value := v_json #>> v_entry.path;
        IF octet_length(v_value) <> v_entry.bytes OR v_value !~ '^[ -~]*$' THEN
            RAISE EXCEPTION 'cloud-constants.json: % must be % bytes of printable ASCII',
                array_to_string(v_entry.path, '.'), v_entry.bytes;
        END IF;
        SELECT value INTO v_stored FROM sync_data.cloud_constants WHERE name = v_entry.name;
        IF FOUND AND v_stored <> v_value THEN
            RAISE EXCEPTION 'cloud-constants.json: % differs from the value this database was set up with',
                array_to_string(v_entry.path, '.');
        END IF;
        INSERT INTO sync_data.cloud_constants (name, value) VALUES (v_entry.name, v_value)
        ON CONFLICT (name) DO NOTHING;
    END LOOP;
END
$$;
