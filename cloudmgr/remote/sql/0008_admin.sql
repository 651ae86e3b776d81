-- The administrator's functions: accounts, sign-in roles, storage and
-- limits, the collector and verification. They run with the caller's
-- rights and are granted to nobody: only a superuser calls them.
--
-- Sign-in: a desktop user is a LOGIN role in cloud_desktop whose password
-- is the access token; a content-service role is one in cloud_content.
-- The administrator passes a SCRAM-SHA-256 verifier computed from the token
-- (libpq's PQencryptPasswordConn, or any SCRAM implementation), so the
-- server never sees the token itself.
SET ROLE cloud_owner;

CREATE FUNCTION cloud._check_verifier(p_verifier text) RETURNS void
  LANGUAGE plpgsql IMMUTABLE SET search_path = pg_catalog, cloud AS $$
BEGIN
  IF p_verifier IS NULL
     OR p_verifier !~ '^SCRAM-SHA-256\$[0-9]+:[A-Za-z0-9+/=]+\$[A-Za-z0-9+/=]+:[A-Za-z0-9+/=]+$' THEN
    PERFORM cloud._raise('CM422', 'a token is given as its SCRAM-SHA-256 verifier');
  END IF;
END
$$;

CREATE FUNCTION cloud._create_login(p_role name, p_verifier text, p_group name)
  RETURNS void LANGUAGE plpgsql SET search_path = pg_catalog, cloud AS $$
BEGIN
  PERFORM cloud._check_verifier(p_verifier);
  IF p_role !~ '^[a-z][a-z0-9_]{0,62}$' OR p_role LIKE 'cloud\_%' OR p_role LIKE 'pg\_%' THEN
    PERFORM cloud._raise('CM422', 'a role name is lower-case letters, digits and _');
  END IF;
  EXECUTE format('CREATE ROLE %I LOGIN PASSWORD %L IN ROLE %I NOSUPERUSER NOCREATEDB '
                 'NOCREATEROLE NOREPLICATION NOBYPASSRLS CONNECTION LIMIT 32',
                 p_role, p_verifier, p_group);
  -- A session cannot hold a store's lock for long.
  EXECUTE format('ALTER ROLE %I SET statement_timeout = %L', p_role, '120s');
  EXECUTE format('ALTER ROLE %I SET idle_in_transaction_session_timeout = %L', p_role, '60s');
END
$$;

CREATE FUNCTION cloud.admin_create_store(p_email text, p_quota_bytes bigint DEFAULT 1073741824,
                                         p_expiration bigint DEFAULT 4294967295)
  RETURNS bigint LANGUAGE sql SET search_path = pg_catalog, cloud AS $$
  INSERT INTO cloud.stores(email, quota_bytes, expiration)
  VALUES (p_email, p_quota_bytes, p_expiration) RETURNING store_id
$$;

-- A desktop user: a new LOGIN role, member of p_store.
CREATE FUNCTION cloud.admin_create_user(p_role name, p_verifier text, p_store bigint,
                                        p_can_write boolean DEFAULT true)
  RETURNS void LANGUAGE plpgsql SET search_path = pg_catalog, cloud AS $$
BEGIN
  PERFORM cloud._create_login(p_role, p_verifier, 'cloud_desktop');
  INSERT INTO cloud.store_members(store_id, role_name, can_write)
  VALUES (p_store, p_role, p_can_write);
END
$$;

-- A content-service role reading the publications of p_store.
CREATE FUNCTION cloud.admin_create_content_role(p_role name, p_verifier text, p_store bigint)
  RETURNS void LANGUAGE plpgsql SET search_path = pg_catalog, cloud AS $$
BEGIN
  PERFORM cloud._create_login(p_role, p_verifier, 'cloud_content');
  INSERT INTO cloud.content_readers(store_id, role_name) VALUES (p_store, p_role);
END
$$;

CREATE FUNCTION cloud.admin_add_member(p_role name, p_store bigint, p_can_write boolean DEFAULT true)
  RETURNS void LANGUAGE sql SET search_path = pg_catalog, cloud AS $$
  INSERT INTO cloud.store_members(store_id, role_name, can_write)
  VALUES (p_store, p_role, p_can_write)
  ON CONFLICT (store_id, role_name) DO UPDATE SET can_write = excluded.can_write
$$;

-- A new token for a role (the old one stops working for new sessions).
CREATE FUNCTION cloud.admin_set_token(p_role name, p_verifier text) RETURNS void
  LANGUAGE plpgsql SET search_path = pg_catalog, cloud AS $$
BEGIN
  PERFORM cloud._check_verifier(p_verifier);
  IF NOT pg_has_role(p_role, 'cloud_desktop', 'MEMBER')
     AND NOT pg_has_role(p_role, 'cloud_content', 'MEMBER') THEN
    PERFORM cloud._raise('CM422', 'not a sign-in role of the catalog');
  END IF;
  EXECUTE format('ALTER ROLE %I PASSWORD %L', p_role, p_verifier);
END
$$;

CREATE FUNCTION cloud.admin_drop_role(p_role name) RETURNS void
  LANGUAGE plpgsql SET search_path = pg_catalog, cloud AS $$
BEGIN
  IF NOT pg_has_role(p_role, 'cloud_desktop', 'MEMBER')
     AND NOT pg_has_role(p_role, 'cloud_content', 'MEMBER') THEN
    PERFORM cloud._raise('CM422', 'not a sign-in role of the catalog');
  END IF;
  DELETE FROM cloud.store_members WHERE role_name = p_role;
  DELETE FROM cloud.content_readers WHERE role_name = p_role;
  EXECUTE format('DROP ROLE %I', p_role);
END
$$;

CREATE FUNCTION cloud.admin_set_account(p_store bigint, p_email text DEFAULT NULL,
                                        p_quota_bytes bigint DEFAULT NULL,
                                        p_expiration bigint DEFAULT NULL)
  RETURNS void LANGUAGE sql SET search_path = pg_catalog, cloud AS $$
  UPDATE cloud.stores
     SET email = coalesce(p_email, email), quota_bytes = coalesce(p_quota_bytes, quota_bytes),
         expiration = coalesce(p_expiration, expiration)
   WHERE store_id = p_store
$$;

-- The account's links: {"0": url, ..., "7": url}; replaces all of them.
CREATE FUNCTION cloud.admin_set_links(p_store bigint, p_links jsonb) RETURNS void
  LANGUAGE sql SET search_path = pg_catalog, cloud AS $$
  DELETE FROM cloud.store_links WHERE store_id = p_store;
  INSERT INTO cloud.store_links(store_id, link_type, url)
  SELECT p_store, key::integer, value FROM jsonb_each_text(p_links);
$$;

CREATE FUNCTION cloud.admin_set_storage(p_endpoint text, p_region text, p_bucket text,
                                        p_access_key text, p_secret_key text)
  RETURNS void LANGUAGE sql SET search_path = pg_catalog, cloud AS $$
  INSERT INTO cloud.s3_config(id, endpoint, region, bucket, access_key, secret_key)
  VALUES (true, p_endpoint, p_region, p_bucket, p_access_key, p_secret_key)
  ON CONFLICT (id) DO UPDATE
    SET endpoint = excluded.endpoint, region = excluded.region, bucket = excluded.bucket,
        access_key = excluded.access_key, secret_key = excluded.secret_key
$$;

CREATE FUNCTION cloud.admin_set_limits(p_url_lifetime integer DEFAULT NULL,
                                       p_pending_ttl integer DEFAULT NULL,
                                       p_multipart_threshold bigint DEFAULT NULL,
                                       p_part_size bigint DEFAULT NULL)
  RETURNS void LANGUAGE sql SET search_path = pg_catalog, cloud AS $$
  UPDATE cloud.settings
     SET url_lifetime = coalesce(p_url_lifetime, url_lifetime),
         pending_ttl = coalesce(p_pending_ttl, pending_ttl),
         multipart_threshold = coalesce(p_multipart_threshold, multipart_threshold),
         part_size = coalesce(p_part_size, part_size)
$$;

-- A presigned URL for the administrator's own storage calls (creating the
-- bucket, listing it, deleting what the collector took).
CREATE FUNCTION cloud.admin_presign(p_method text, p_object text, p_query jsonb DEFAULT '{}',
                                    p_headers jsonb DEFAULT '{}',
                                    p_payload_hash text DEFAULT 'UNSIGNED-PAYLOAD',
                                    p_expires integer DEFAULT NULL,
                                    p_at timestamptz DEFAULT now())
  RETURNS text LANGUAGE sql STABLE SET search_path = pg_catalog, cloud AS $$
  SELECT cloud._presign(p_method, p_object, p_query, p_headers, p_payload_hash, p_expires, p_at)
$$;

-- The collector, in two steps so that nothing in use is ever deleted:
-- gc_candidates lists the objects that may go (committed objects nobody
-- referenced for longer than a URL lives; pending uploads past their time),
-- gc_claim removes one from the catalog if it still may go and returns the
-- name to delete from the bucket (and the multipart upload to abort).
CREATE FUNCTION cloud.gc_candidates(p_limit integer DEFAULT 1000)
  RETURNS TABLE(store_id bigint, content_key text, object_name text, upload_id text,
                reason text)
  LANGUAGE sql STABLE SET search_path = pg_catalog, cloud AS $$
  SELECT o.store_id, o.content_key, cloud._object_name(o.store_id, o.content_key), o.upload_id,
         CASE WHEN o.state = 'pending' THEN 'expired upload' ELSE 'unreferenced' END
    FROM cloud.objects o, cloud.settings s
   WHERE (o.state = 'committed' AND o.refs = 0
          AND o.released_at < now() - make_interval(secs => s.url_lifetime))
      OR (o.state = 'pending' AND o.created < now() - make_interval(secs => s.pending_ttl))
   ORDER BY o.store_id, o.content_key LIMIT p_limit
$$;

CREATE FUNCTION cloud.gc_claim(p_store bigint, p_key text)
  RETURNS TABLE(object_name text, upload_id text)
  LANGUAGE sql SET search_path = pg_catalog, cloud AS $$
  DELETE FROM cloud.objects o USING cloud.settings s
   WHERE o.store_id = p_store AND o.content_key = p_key
     AND ((o.state = 'committed' AND o.refs = 0
           AND o.released_at < now() - make_interval(secs => s.url_lifetime))
          OR (o.state = 'pending' AND o.created < now() - make_interval(secs => s.pending_ttl)))
  RETURNING cloud._object_name(o.store_id, o.content_key), o.upload_id
$$;

-- Of the bucket's objects (names with their last-modified times, as a
-- listing gives them), those the catalog does not know and that are older
-- than a URL lives: nothing can still write them, they may be deleted.
CREATE FUNCTION cloud.gc_unknown_objects(p_names text[], p_last_modified timestamptz[])
  RETURNS SETOF text LANGUAGE sql STABLE SET search_path = pg_catalog, cloud AS $$
  SELECT l.name
    FROM unnest(p_names, p_last_modified) AS l(name, modified), cloud.settings s
   WHERE l.modified < now() - make_interval(secs => s.url_lifetime)
     AND NOT EXISTS (SELECT 1 FROM cloud.objects o
                      WHERE cloud._object_name(o.store_id, o.content_key) = l.name)
   ORDER BY l.name
$$;

-- Every file of a store with its object, size and MD5, to check against
-- the bucket.
CREATE FUNCTION cloud.verify_files(p_store bigint)
  RETURNS TABLE(path text, content_key text, object_name text, size bigint, md5 text)
  LANGUAGE sql STABLE SET search_path = pg_catalog, cloud AS $$
  SELECT i.path::text, i.content_key, cloud._object_name(i.store_id, i.content_key), i.size, i.md5
    FROM cloud.items i WHERE i.store_id = p_store AND NOT i.is_folder ORDER BY i.path
$$;

-- The bytes a store records as used against the sum of its files, and the
-- reference counts that differ from the items that use each object.
CREATE FUNCTION cloud.verify_counts(p_store bigint)
  RETURNS TABLE(what text, recorded bigint, counted bigint)
  LANGUAGE sql STABLE SET search_path = pg_catalog, cloud AS $$
  SELECT 'used_bytes', s.used_bytes,
         (SELECT coalesce(sum(size), 0)::bigint FROM cloud.items
           WHERE store_id = p_store AND NOT is_folder)
    FROM cloud.stores s WHERE s.store_id = p_store
  UNION ALL
  SELECT 'refs ' || o.content_key, o.refs::bigint,
         (SELECT count(*) FROM cloud.items i
           WHERE i.store_id = o.store_id AND i.content_key = o.content_key)
    FROM cloud.objects o
   WHERE o.store_id = p_store AND o.state = 'committed'
     AND o.refs <> (SELECT count(*) FROM cloud.items i
                     WHERE i.store_id = o.store_id AND i.content_key = o.content_key)
$$;

-- Nothing in the schema is callable by anyone unless granted above.
REVOKE EXECUTE ON ALL FUNCTIONS IN SCHEMA cloud FROM PUBLIC;
