-- Roles, schemas and the version table of the remote catalog.
--
-- Applied by an administrator (a superuser) through tools/remote/migrate.sh,
-- one file per transaction. Every object below is owned by cloud_owner, a
-- role nobody logs in as: the functions that change the catalog run as that
-- owner (SECURITY DEFINER), desktops and the content service only call them.
--
--   cloud_owner    owns the schema, the tables and the functions
--   cloud_desktop  group of the desktop users (one LOGIN role per user)
--   cloud_content  group of the content-service roles

DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'cloud_owner') THEN
    CREATE ROLE cloud_owner NOLOGIN;
  END IF;
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'cloud_desktop') THEN
    CREATE ROLE cloud_desktop NOLOGIN;
  END IF;
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'cloud_content') THEN
    CREATE ROLE cloud_content NOLOGIN;
  END IF;
  -- Only the catalog's groups may connect to this database.
  EXECUTE format('REVOKE ALL ON DATABASE %I FROM PUBLIC', current_database());
  EXECUTE format('GRANT CONNECT ON DATABASE %I TO cloud_desktop, cloud_content',
                 current_database());
END
$$;

REVOKE ALL ON SCHEMA public FROM PUBLIC;

CREATE SCHEMA cloud AUTHORIZATION cloud_owner;
GRANT USAGE ON SCHEMA cloud TO cloud_desktop, cloud_content;

-- pgcrypto in a schema of its own that only the owner can reach; the
-- catalog's functions call it by qualified name.
CREATE SCHEMA cloud_crypto AUTHORIZATION cloud_owner;
REVOKE ALL ON SCHEMA cloud_crypto FROM PUBLIC;
CREATE EXTENSION pgcrypto SCHEMA cloud_crypto;

-- Functions the owner creates are callable by nobody until granted.
ALTER DEFAULT PRIVILEGES FOR ROLE cloud_owner REVOKE EXECUTE ON FUNCTIONS FROM PUBLIC;
ALTER DEFAULT PRIVILEGES FOR ROLE cloud_owner REVOKE ALL ON TABLES FROM PUBLIC;

SET ROLE cloud_owner;

CREATE TABLE cloud.schema_version(
  version integer PRIMARY KEY,
  name text NOT NULL,
  applied_at timestamptz NOT NULL DEFAULT now());
