-- Row-change audit trail. Runs after every schema step, so every statement
-- here must be safe to repeat. Its objects live in the schema "shared", which
-- the application schema (public) never manages.

-- Repeat runs are normal: keep their "already exists" notices out of the log.
SET client_min_messages = warning;

CREATE SCHEMA IF NOT EXISTS shared;

CREATE TABLE IF NOT EXISTS shared.audit_log (
    id          BIGSERIAL PRIMARY KEY,
    table_name  TEXT        NOT NULL,
    operation   TEXT        NOT NULL,
    row_id      TEXT,
    tenant_id   UUID,
    changed_at  TIMESTAMPTZ NOT NULL DEFAULT now(),
    old_data    JSONB,
    new_data    JSONB
);

CREATE INDEX IF NOT EXISTS audit_log_changed_at_idx ON shared.audit_log (changed_at);
CREATE INDEX IF NOT EXISTS audit_log_tenant_id_idx ON shared.audit_log (tenant_id);

-- Password hashes never reach the audit trail, and a login that only moves
-- last_login_at is not worth a row.
CREATE OR REPLACE FUNCTION shared.audit_row_change() RETURNS trigger
LANGUAGE plpgsql AS $$
DECLARE
    old_row JSONB := CASE WHEN TG_OP IN ('UPDATE', 'DELETE') THEN to_jsonb(OLD) - 'password_hash' END;
    new_row JSONB := CASE WHEN TG_OP IN ('INSERT', 'UPDATE') THEN to_jsonb(NEW) - 'password_hash' END;
    any_row JSONB := COALESCE(new_row, old_row);
BEGIN
    IF TG_OP = 'UPDATE' AND (old_row - 'last_login_at') = (new_row - 'last_login_at') THEN
        RETURN NULL;
    END IF;
    INSERT INTO shared.audit_log (table_name, operation, row_id, tenant_id, old_data, new_data)
    VALUES (
        TG_TABLE_NAME,
        TG_OP,
        any_row ->> 'id',
        CASE WHEN TG_TABLE_NAME = 'tenants' THEN (any_row ->> 'id')::uuid
             ELSE (any_row ->> 'tenant_id')::uuid END,
        old_row,
        new_row
    );
    RETURN NULL;
END;
$$;

CREATE OR REPLACE TRIGGER tenants_audit
    AFTER INSERT OR UPDATE OR DELETE ON public.tenants
    FOR EACH ROW EXECUTE FUNCTION shared.audit_row_change();

CREATE OR REPLACE TRIGGER users_audit
    AFTER INSERT OR UPDATE OR DELETE ON public.users
    FOR EACH ROW EXECUTE FUNCTION shared.audit_row_change();
