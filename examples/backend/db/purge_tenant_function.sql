-- shared.purge_tenant(tenant) removes a tenant and everything that belongs to
-- it, children first, and returns the number of application rows removed.
-- Safe to run again after every schema step.

-- Repeat runs are normal: keep their "already exists" notices out of the log.
SET client_min_messages = warning;

CREATE SCHEMA IF NOT EXISTS shared;

CREATE OR REPLACE FUNCTION shared.purge_tenant(p_tenant_id UUID) RETURNS INTEGER
LANGUAGE plpgsql AS $$
DECLARE
    removed INTEGER := 0;
    n       INTEGER;
BEGIN
    DELETE FROM public.sessions s
     USING public.users u
     WHERE s.user_id = u.id AND u.tenant_id = p_tenant_id;
    GET DIAGNOSTICS n = ROW_COUNT;
    removed := removed + n;

    DELETE FROM public.users WHERE tenant_id = p_tenant_id;
    GET DIAGNOSTICS n = ROW_COUNT;
    removed := removed + n;

    DELETE FROM public.tenants WHERE id = p_tenant_id;
    GET DIAGNOSTICS n = ROW_COUNT;
    removed := removed + n;

    -- Last, because the deletes above add audit rows of their own. The sync
    -- outbox keeps its rows: they carry identifiers only, and the deletes
    -- still have to reach the other side.
    IF to_regclass('shared.audit_log') IS NOT NULL THEN
        DELETE FROM shared.audit_log WHERE tenant_id = p_tenant_id;
    END IF;

    RETURN removed;
END;
$$;
