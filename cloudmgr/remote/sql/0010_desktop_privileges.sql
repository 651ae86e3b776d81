-- A desktop holds no privilege but EXECUTE on the catalog's functions.
--
-- PostgreSQL lets every login role ALTER ROLE itself (its password, its
-- session defaults) and SET any user setting, so what a session could
-- change is made harmless instead:
--   * a password the desktop chose never reaches the catalog: the functions
--     refuse a role whose verifier is not the one the administrator issued
--     (cloud.issued_tokens), so a changed token locks the changer out;
--   * lock waits are bounded inside each function (limits.lock_wait_ms,
--     or the caller's lock_timeout when it is lower);
--   * statements and idle transactions are bounded from outside the
--     session: cloud.admin_reap ends the sessions of sign-in roles past
--     limits.statement_seconds / limits.idle_transaction_seconds, run by
--     pg_cron every few seconds where the server preloads it;
--   * no table, large object or statistics view of other tenants can be
--     read or locked: desktops and content roles have no table privilege.
--
-- cloud.limits holds the values of the library's one table of limits
-- (cloudmgr/common/Limits.h); `cloudmgr-store remote migrate` writes them
-- after the migrations.
SET ROLE cloud_owner;

CREATE TABLE cloud.limits(
  name text PRIMARY KEY,
  value bigint NOT NULL);

CREATE FUNCTION cloud._limit(p_name text) RETURNS bigint
  LANGUAGE plpgsql STABLE SET search_path = pg_catalog, cloud AS $$
DECLARE
  result bigint;
BEGIN
  SELECT value INTO result FROM cloud.limits WHERE name = p_name;
  IF result IS NULL THEN
    PERFORM cloud._raise('CM503', 'the catalog''s limits are not set: run '
                         '"cloudmgr-store remote migrate"');
  END IF;
  RETURN result;
END
$$;

-- The verifier each sign-in role was given by the administrator (its
-- SHA-256: the catalog keeps no second copy of a verifier).
CREATE TABLE cloud.issued_tokens(
  role_name name PRIMARY KEY,
  verifier_sha256 bytea NOT NULL);

RESET ROLE;

-- The one check that needs the server's verifiers: owned by the superuser
-- that migrates, callable by the catalog's owner only, answering for the
-- session's own role only.
CREATE SCHEMA cloud_guard;
REVOKE ALL ON SCHEMA cloud_guard FROM PUBLIC;
GRANT USAGE ON SCHEMA cloud_guard TO cloud_owner;
CREATE FUNCTION cloud_guard.token_issued() RETURNS boolean
  LANGUAGE sql STABLE SECURITY DEFINER SET search_path = pg_catalog AS $$
  SELECT EXISTS (
    SELECT 1 FROM pg_authid a JOIN cloud.issued_tokens t ON t.role_name = a.rolname
     WHERE a.rolname = session_user
       AND t.verifier_sha256 = sha256(convert_to(a.rolpassword, 'UTF8')))
$$;
REVOKE ALL ON FUNCTION cloud_guard.token_issued() FROM PUBLIC;
GRANT EXECUTE ON FUNCTION cloud_guard.token_issued() TO cloud_owner;

-- The roles made before this migration keep the tokens they were issued.
INSERT INTO cloud.issued_tokens(role_name, verifier_sha256)
SELECT a.rolname, sha256(convert_to(a.rolpassword, 'UTF8'))
  FROM pg_authid a
 WHERE a.rolpassword IS NOT NULL
   AND a.oid IN (SELECT member FROM pg_auth_members
                  WHERE roleid IN ('cloud_desktop'::regrole, 'cloud_content'::regrole));

-- Large objects are outside every quota: nobody but a superuser makes or
-- touches one in this database.
DO $$
DECLARE
  f regprocedure;
BEGIN
  FOR f IN SELECT p.oid::regprocedure FROM pg_proc p
            WHERE p.pronamespace = 'pg_catalog'::regnamespace
              AND (p.proname LIKE 'lo\_%' OR p.proname IN ('loread', 'lowrite')) LOOP
    EXECUTE format('REVOKE EXECUTE ON FUNCTION %s FROM PUBLIC', f);
  END LOOP;
END
$$;

-- A session-level advisory lock outlives every transaction (the reaper
-- ends none of an idle session): it could hold the migrations' lock for
-- ever. The catalog's functions take none.
DO $$
DECLARE
  f regprocedure;
BEGIN
  FOR f IN SELECT p.oid::regprocedure FROM pg_proc p
            WHERE p.pronamespace = 'pg_catalog'::regnamespace
              AND p.proname ~ '^pg_(try_)?advisory_' LOOP
    EXECUTE format('REVOKE EXECUTE ON FUNCTION %s FROM PUBLIC', f);
  END LOOP;
END
$$;

-- Other tenants stay hidden: the roles (every member of every store), who
-- is online, and the tables' row counts. Monitoring roles keep the
-- statistics (pg_read_all_stats); superusers see everything.
DO $$
DECLARE
  v text;
BEGIN
  FOREACH v IN ARRAY ARRAY['pg_roles', 'pg_user', 'pg_group', 'pg_auth_members', 'pg_stats',
                           'pg_stats_ext'] LOOP
    EXECUTE format('REVOKE SELECT ON pg_catalog.%I FROM PUBLIC', v);
  END LOOP;
  FOREACH v IN ARRAY ARRAY['pg_stat_activity', 'pg_stat_ssl', 'pg_stat_gssapi',
                           'pg_stat_all_tables', 'pg_stat_user_tables', 'pg_stat_sys_tables',
                           'pg_stat_xact_all_tables', 'pg_stat_xact_user_tables',
                           'pg_stat_xact_sys_tables', 'pg_statio_all_tables',
                           'pg_statio_user_tables', 'pg_statio_sys_tables',
                           'pg_stat_all_indexes', 'pg_stat_user_indexes',
                           'pg_statio_all_indexes', 'pg_statio_user_indexes',
                           'pg_stat_database'] LOOP
    EXECUTE format('REVOKE SELECT ON pg_catalog.%I FROM PUBLIC', v);
    EXECUTE format('GRANT SELECT ON pg_catalog.%I TO pg_read_all_stats', v);
  END LOOP;
END
$$;
-- The functions behind those views answer directly too.
DO $$
DECLARE
  f regprocedure;
BEGIN
  FOR f IN SELECT p.oid::regprocedure FROM pg_proc p
            WHERE p.pronamespace = 'pg_catalog'::regnamespace
              AND (p.proname LIKE 'pg\_stat\_get\_%' OR p.proname LIKE 'pg\_stat\_xact\_%')
              AND has_function_privilege('public', p.oid, 'EXECUTE') LOOP
    EXECUTE format('REVOKE EXECUTE ON FUNCTION %s FROM PUBLIC', f);
    EXECUTE format('GRANT EXECUTE ON FUNCTION %s TO pg_read_all_stats', f);
  END LOOP;
END
$$;
-- pg_class keeps its names for libpq and tools, not the row counts.
REVOKE SELECT ON pg_catalog.pg_class FROM PUBLIC;
DO $$
BEGIN
  EXECUTE (SELECT format('GRANT SELECT (%s) ON pg_catalog.pg_class TO PUBLIC',
                         string_agg(quote_ident(attname), ', ' ORDER BY attnum))
             FROM pg_attribute
            WHERE attrelid = 'pg_catalog.pg_class'::regclass AND attnum > 0
              AND NOT attisdropped
              AND attname NOT IN ('reltuples', 'relpages', 'relallvisible'));
END
$$;

SET ROLE cloud_owner;

-- No table of the catalog is readable (nor lockable) by a desktop or a
-- content role; row-level security stays on with no policy for them, so a
-- grant made by mistake shows nothing.
REVOKE ALL ON ALL TABLES IN SCHEMA cloud FROM cloud_desktop, cloud_content;
DO $$
DECLARE
  t text;
BEGIN
  FOREACH t IN ARRAY ARRAY['stores', 'store_links', 'store_members', 'objects',
                           'items', 'named_lists', 'meta_sets', 'changes',
                           'publications', 'publication_thumbs'] LOOP
    EXECUTE format('DROP POLICY member_reads ON cloud.%I', t);
  END LOOP;
  FOREACH t IN ARRAY ARRAY['publications', 'publication_thumbs'] LOOP
    EXECUTE format('DROP POLICY reader_reads ON cloud.%I', t);
  END LOOP;
END
$$;
REVOKE EXECUTE ON FUNCTION cloud.member_stores(), cloud.reader_stores()
  FROM cloud_desktop, cloud_content;

-- The lock_timeout of the rest of the call: the caller's when it is set
-- and lower than the catalog's bound, else the bound. Values as
-- current_setting shows them ('0', '500ms', '10s', '2min', ...).
CREATE FUNCTION cloud._bound_lock_waits() RETURNS void
  LANGUAGE plpgsql SET search_path = pg_catalog, cloud AS $$
DECLARE
  cap bigint := cloud._limit('lock_wait_ms');
  shown text := current_setting('lock_timeout');
  parts text[] := regexp_match(shown, '^([0-9]+)\s*(ms|s|min|h|d)?$');
  ms numeric;
BEGIN
  IF parts IS NOT NULL THEN
    ms := parts[1]::numeric * CASE coalesce(parts[2], 'ms')
      WHEN 'ms' THEN 1 WHEN 's' THEN 1000 WHEN 'min' THEN 60000
      WHEN 'h' THEN 3600000 ELSE 86400000 END;
    IF ms > 0 AND ms <= cap THEN
      RETURN;
    END IF;
  END IF;
  PERFORM set_config('lock_timeout', cap::text || 'ms', true);
END
$$;

-- What every function of a sign-in role does first: bounds its lock waits
-- and refuses a session whose role's token is not the one issued.
CREATE FUNCTION cloud._guard() RETURNS void
  LANGUAGE plpgsql SET search_path = pg_catalog, cloud AS $$
BEGIN
  PERFORM cloud._bound_lock_waits();
  IF NOT cloud_guard.token_issued() THEN
    PERFORM cloud._raise('CM401', 'this token was not issued by the administrator: '
                         'ask for a new one');
  END IF;
END
$$;

CREATE OR REPLACE FUNCTION cloud._member(p_store bigint, p_write boolean) RETURNS cloud.stores
  LANGUAGE plpgsql SET search_path = pg_catalog, cloud AS $$
DECLARE
  writer boolean;
  store cloud.stores;
BEGIN
  PERFORM cloud._guard();
  SELECT can_write INTO writer FROM cloud.store_members
   WHERE store_id = p_store AND role_name = session_user;
  IF NOT FOUND THEN
    PERFORM cloud._raise('CM401', 'not a member of this store');
  END IF;
  IF p_write AND NOT writer THEN
    PERFORM cloud._raise('CM401', 'no write access to this store');
  END IF;
  IF p_write THEN
    SELECT * INTO store FROM cloud.stores WHERE store_id = p_store FOR UPDATE;
  ELSE
    SELECT * INTO store FROM cloud.stores WHERE store_id = p_store;
  END IF;
  RETURN store;
END
$$;

CREATE OR REPLACE FUNCTION cloud._reader(p_store bigint) RETURNS void
  LANGUAGE plpgsql SET search_path = pg_catalog, cloud AS $$
BEGIN
  PERFORM cloud._guard();
  IF NOT EXISTS (SELECT 1 FROM cloud.content_readers
                  WHERE store_id = p_store AND role_name = session_user)
     AND NOT EXISTS (SELECT 1 FROM cloud.store_members
                      WHERE store_id = p_store AND role_name = session_user) THEN
    PERFORM cloud._raise('CM401', 'no access to this store''s publications');
  END IF;
END
$$;

CREATE OR REPLACE FUNCTION cloud.my_stores()
  RETURNS TABLE(store_id bigint, email text, can_write boolean)
  LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = pg_catalog, cloud AS $$
BEGIN
  PERFORM cloud._guard();
  RETURN QUERY
  SELECT s.store_id, s.email, m.can_write
    FROM cloud.store_members m JOIN cloud.stores s USING (store_id)
   WHERE m.role_name = session_user ORDER BY s.store_id;
END
$$;

CREATE OR REPLACE FUNCTION cloud.my_content_stores() RETURNS SETOF bigint
  LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = pg_catalog, cloud AS $$
BEGIN
  PERFORM cloud._guard();
  RETURN QUERY
  SELECT r.store_id FROM cloud.content_readers r
   WHERE r.role_name = session_user ORDER BY r.store_id;
END
$$;

-- What the library read from the tables before: the upload settings, and
-- the room an upload of files leaves in the quota.
CREATE FUNCTION cloud.upload_settings(p_store bigint)
  RETURNS TABLE(multipart_threshold bigint, part_size bigint)
  LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = pg_catalog, cloud AS $$
BEGIN
  PERFORM cloud._member(p_store, false);
  RETURN QUERY SELECT s.multipart_threshold, s.part_size FROM cloud.settings s;
END
$$;

-- The quota, the bytes used, and the bytes of the files at p_paths that an
-- upload would replace.
CREATE FUNCTION cloud.upload_room(p_store bigint, p_paths text[])
  RETURNS TABLE(quota_bytes bigint, used_bytes bigint, replaced_bytes bigint)
  LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = pg_catalog, cloud AS $$
DECLARE
  store cloud.stores := cloud._member(p_store, false);
BEGIN
  RETURN QUERY
  SELECT store.quota_bytes, store.used_bytes,
         (SELECT coalesce(sum(i.size), 0)::bigint FROM cloud.items i
           WHERE i.store_id = p_store AND NOT i.is_folder
             AND i.path IN (SELECT DISTINCT cloud._normal_path(p, false)
                              FROM unnest(coalesce(p_paths, '{}')) AS u(p)));
END
$$;

GRANT EXECUTE ON FUNCTION cloud.upload_settings(bigint), cloud.upload_room(bigint, text[])
  TO cloud_desktop;

-- A sign-in role's settings from cloud.limits: its statement and idle
-- transaction timeouts (which the role may change; the reaper holds them)
-- and its temporary files (a superuser's setting: the role cannot lift it).
CREATE FUNCTION cloud._role_limits(p_role name) RETURNS void
  LANGUAGE plpgsql SET search_path = pg_catalog, cloud AS $$
BEGIN
  EXECUTE format('ALTER ROLE %I SET statement_timeout = %L', p_role,
                 cloud._limit('statement_seconds') || 's');
  EXECUTE format('ALTER ROLE %I SET idle_in_transaction_session_timeout = %L', p_role,
                 cloud._limit('idle_transaction_seconds') || 's');
  EXECUTE format('ALTER ROLE %I SET temp_file_limit = %L', p_role,
                 cloud._limit('temp_file_kb') || 'kB');
END
$$;

-- Every sign-in role's settings from cloud.limits again: `cloudmgr-store
-- remote migrate` calls it after writing the limits.
CREATE FUNCTION cloud.admin_apply_limits() RETURNS integer
  LANGUAGE plpgsql SET search_path = pg_catalog, cloud AS $$
DECLARE
  r name;
  n integer := 0;
BEGIN
  FOR r IN SELECT a.rolname FROM pg_authid a
            WHERE a.oid IN (SELECT m.member FROM pg_auth_members m
                             WHERE m.roleid IN ('cloud_desktop'::regrole,
                                                'cloud_content'::regrole)) LOOP
    PERFORM cloud._role_limits(r);
    n := n + 1;
  END LOOP;
  RETURN n;
END
$$;

-- Sign-in roles: the issued verifier is recorded; statements and idle
-- transactions are bounded by the role's defaults (which the role may
-- change) and by the reaper (which it cannot).
CREATE OR REPLACE FUNCTION cloud._create_login(p_role name, p_verifier text, p_group name)
  RETURNS void LANGUAGE plpgsql SET search_path = pg_catalog, cloud AS $$
BEGIN
  PERFORM cloud._check_verifier(p_verifier);
  IF p_role !~ '^[a-z][a-z0-9_]{0,62}$' OR p_role LIKE 'cloud\_%' OR p_role LIKE 'pg\_%' THEN
    PERFORM cloud._raise('CM422', 'a role name is lower-case letters, digits and _');
  END IF;
  EXECUTE format('CREATE ROLE %I LOGIN PASSWORD %L IN ROLE %I NOSUPERUSER NOCREATEDB '
                 'NOCREATEROLE NOREPLICATION NOBYPASSRLS CONNECTION LIMIT 32',
                 p_role, p_verifier, p_group);
  PERFORM cloud._role_limits(p_role);
  INSERT INTO cloud.issued_tokens(role_name, verifier_sha256)
  VALUES (p_role, sha256(convert_to(p_verifier, 'UTF8')))
  ON CONFLICT (role_name) DO UPDATE SET verifier_sha256 = excluded.verifier_sha256;
END
$$;

-- Ends the sessions of the roles, waiting (a little) for each to go.
CREATE FUNCTION cloud._end_sessions(p_roles name[]) RETURNS integer
  LANGUAGE sql SET search_path = pg_catalog, cloud AS $$
  -- Chosen first, ended after: the planner may not run the ending before
  -- the choosing.
  WITH chosen AS MATERIALIZED (
    SELECT a.pid FROM pg_stat_activity a
     WHERE a.usename = ANY(p_roles) AND a.pid <> pg_backend_pid())
  SELECT count(*)::integer FROM chosen WHERE pg_terminate_backend(chosen.pid, 5000)
$$;

-- A new token for a role: the old one signs in no more, and the sessions
-- opened with it end.
CREATE OR REPLACE FUNCTION cloud.admin_set_token(p_role name, p_verifier text) RETURNS void
  LANGUAGE plpgsql SET search_path = pg_catalog, cloud AS $$
BEGIN
  PERFORM cloud._check_verifier(p_verifier);
  IF NOT pg_has_role(p_role, 'cloud_desktop', 'MEMBER')
     AND NOT pg_has_role(p_role, 'cloud_content', 'MEMBER') THEN
    PERFORM cloud._raise('CM422', 'not a sign-in role of the catalog');
  END IF;
  EXECUTE format('ALTER ROLE %I PASSWORD %L', p_role, p_verifier);
  INSERT INTO cloud.issued_tokens(role_name, verifier_sha256)
  VALUES (p_role, sha256(convert_to(p_verifier, 'UTF8')))
  ON CONFLICT (role_name) DO UPDATE SET verifier_sha256 = excluded.verifier_sha256;
  PERFORM cloud._end_sessions(ARRAY[p_role]);
END
$$;

-- Drops a sign-in role and, for a desktop role, its content role
-- (role_content), with their memberships; their sessions end.
CREATE OR REPLACE FUNCTION cloud.admin_drop_role(p_role name) RETURNS void
  LANGUAGE plpgsql SET search_path = pg_catalog, cloud AS $$
DECLARE
  roles name[] := ARRAY[p_role];
  r name;
BEGIN
  IF NOT pg_has_role(p_role, 'cloud_desktop', 'MEMBER')
     AND NOT pg_has_role(p_role, 'cloud_content', 'MEMBER') THEN
    PERFORM cloud._raise('CM422', 'not a sign-in role of the catalog');
  END IF;
  IF pg_has_role(p_role, 'cloud_desktop', 'MEMBER')
     AND to_regrole(quote_ident(p_role || '_content')) IS NOT NULL
     AND pg_has_role((p_role || '_content')::name, 'cloud_content', 'MEMBER') THEN
    roles := roles || (p_role || '_content')::name;
  END IF;
  FOREACH r IN ARRAY roles LOOP
    -- No further call of theirs gets past the guard, even before the drop
    -- is committed.
    DELETE FROM cloud.store_members WHERE role_name = r;
    DELETE FROM cloud.content_readers WHERE role_name = r;
    DELETE FROM cloud.issued_tokens WHERE role_name = r;
  END LOOP;
  PERFORM cloud._end_sessions(roles);
  FOREACH r IN ARRAY roles LOOP
    EXECUTE format('DROP ROLE %I', r);
  END LOOP;
END
$$;

-- Ends the sessions of sign-in roles that run a statement longer than
-- p_statement_seconds or sit in a transaction idle longer than
-- p_idle_seconds (the limits by default): what a role's own settings
-- cannot lift. Returns how many it ended.
CREATE FUNCTION cloud.admin_reap(p_statement_seconds bigint DEFAULT NULL,
                                 p_idle_seconds bigint DEFAULT NULL)
  RETURNS integer LANGUAGE plpgsql SET search_path = pg_catalog, cloud AS $$
DECLARE
  statement interval := make_interval(
    secs => coalesce(p_statement_seconds, cloud._limit('statement_seconds')));
  idle interval := make_interval(
    secs => coalesce(p_idle_seconds, cloud._limit('idle_transaction_seconds')));
BEGIN
  PERFORM pg_stat_clear_snapshot();
  RETURN (WITH chosen AS MATERIALIZED (
            SELECT a.pid FROM pg_stat_activity a
             WHERE a.datname = current_database() AND a.pid <> pg_backend_pid()
               AND a.usesysid IN (SELECT m.member FROM pg_auth_members m
                                   WHERE m.roleid IN ('cloud_desktop'::regrole,
                                                      'cloud_content'::regrole))
               AND ((a.state = 'active' AND a.query_start < clock_timestamp() - statement)
                    OR (a.state LIKE 'idle in transaction%'
                        AND a.state_change < clock_timestamp() - idle)))
          SELECT count(*)::integer FROM chosen WHERE pg_terminate_backend(chosen.pid));
END
$$;

-- The reaper's round: admin_reap every p_every seconds for p_seconds, so
-- that a job scheduled each minute bounds sessions to within seconds.
CREATE FUNCTION cloud.admin_reap_for(p_seconds integer DEFAULT 55, p_every integer DEFAULT 5)
  RETURNS integer LANGUAGE plpgsql SET search_path = pg_catalog, cloud AS $$
DECLARE
  until timestamptz := clock_timestamp() + make_interval(secs => p_seconds);
  ended integer := 0;
BEGIN
  LOOP
    ended := ended + cloud.admin_reap();
    EXIT WHEN clock_timestamp() + make_interval(secs => p_every) > until;
    PERFORM pg_sleep(p_every);
  END LOOP;
  RETURN ended;
END
$$;

RESET ROLE;

-- Where the server preloads pg_cron for this database, the reaper runs by
-- itself; elsewhere the administrator schedules cloud.admin_reap_for().
DO $$
BEGIN
  IF current_setting('shared_preload_libraries') ~ '(^|[ ,])pg_cron($|[ ,])'
     AND current_setting('cron.database_name', true) = current_database() THEN
    CREATE EXTENSION IF NOT EXISTS pg_cron;
    PERFORM cron.schedule('cloud-reaper', '* * * * *', 'SELECT cloud.admin_reap_for(55, 5)');
  END IF;
END
$$;

SET ROLE cloud_owner;
REVOKE EXECUTE ON ALL FUNCTIONS IN SCHEMA cloud FROM PUBLIC;
