-- Change queue for the desktop sync. Every insert, update and delete of a
-- tenant or user leaves one outbox row (identifiers only, never row data).
-- Safe to run again after every schema step.

-- Repeat runs are normal: keep their "already exists" notices out of the log.
SET client_min_messages = warning;

CREATE SCHEMA IF NOT EXISTS shared;

CREATE TABLE IF NOT EXISTS shared.sync_state (
    key         TEXT PRIMARY KEY,
    value       TEXT        NOT NULL,
    updated_at  TIMESTAMPTZ NOT NULL DEFAULT now()
);

CREATE TABLE IF NOT EXISTS shared.sync_outbox (
    id          BIGSERIAL PRIMARY KEY,
    table_name  TEXT        NOT NULL,
    row_id      TEXT        NOT NULL,
    tenant_id   UUID,
    operation   TEXT        NOT NULL,
    queued_at   TIMESTAMPTZ NOT NULL DEFAULT now(),
    sent_at     TIMESTAMPTZ
);

CREATE INDEX IF NOT EXISTS sync_outbox_pending_idx
    ON shared.sync_outbox (queued_at) WHERE sent_at IS NULL;

CREATE OR REPLACE FUNCTION shared.sync_enqueue() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
    any_row JSONB := CASE WHEN TG_OP = 'DELETE' THEN to_jsonb(OLD) ELSE to_jsonb(NEW) END;
BEGIN
    INSERT INTO shared.sync_outbox (table_name, row_id, tenant_id, operation)
    VALUES (
        TG_TABLE_NAME,
        any_row ->> 'id',
        CASE WHEN TG_TABLE_NAME = 'tenants' THEN (any_row ->> 'id')::uuid
             ELSE (any_row ->> 'tenant_id')::uuid END,
        TG_OP
    );
    RETURN NULL;
END;
$$;

CREATE OR REPLACE TRIGGER tenants_sync
    AFTER INSERT OR UPDATE OR DELETE ON public.tenants
    FOR EACH ROW EXECUTE FUNCTION shared.sync_enqueue();

CREATE OR REPLACE TRIGGER users_sync
    AFTER INSERT OR UPDATE OF email, display_name, is_active, tenant_id OR DELETE ON public.users
    FOR EACH ROW EXECUTE FUNCTION shared.sync_enqueue();

INSERT INTO shared.sync_state (key, value) VALUES ('outbox_format', '1')
ON CONFLICT (key) DO NOTHING;
