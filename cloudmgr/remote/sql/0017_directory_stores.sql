-- Stores whose content is kept in a directory every desktop mounts (a file
-- server's share) rather than in the object store.
--
-- A store records the kind of its content (stores.content_kind): 's3', as
-- every store before, or 'directory'. For a directory store the catalog
-- signs no object-store URL: every function that would refuses with CM405
-- (cloud._presign is the one place that signs). Its uploads are two calls
-- around the desktop's own copy into the directory:
--   1. begin_directory_upload checks the path, the names and the quota as
--      start_upload does, reserves the declared bytes and answers a fresh
--      random content key, the file's name in the directory;
--   2. commit_directory_upload takes the size and MD5 the desktop measured
--      while it copied and makes the content the file's.
-- The catalog cannot see the bytes: the quota holds for desktops that state
-- their sizes honestly, and the mount's permissions are the only access
-- control on the content. A download asks download_sources (or, for a
-- content role, published_source) for the key, size and MD5. The S3 calls
-- (start_upload, the part and download URLs) refuse a directory store, and
-- the directory calls an S3 store (CM405 both ways).
--
-- The collector of a directory store (cloudmgr-store remote gc with the
-- mount) claims its objects as gc_claim does (gc_directory_candidates) and
-- asks gc_holds_content which of the files it finds a row still holds; the
-- object-store collector leaves directory stores alone.
SET ROLE cloud_owner;

ALTER TABLE cloud.stores ADD COLUMN content_kind text NOT NULL DEFAULT 's3'
  CHECK (content_kind IN ('s3', 'directory'));

-- The store p_store (as cloud._member returned it) keeps its content as
-- p_kind says, else CM405.
CREATE FUNCTION cloud._content_kind_is(p_store cloud.stores, p_kind text) RETURNS void
  LANGUAGE plpgsql STABLE SET search_path = pg_catalog, cloud AS $$
BEGIN
  IF p_store.content_kind IS DISTINCT FROM p_kind THEN
    PERFORM cloud._raise('CM405', CASE p_kind
      WHEN 'directory' THEN 'this store keeps its content in the object store, not in a directory'
      ELSE 'this store keeps its content in a directory: the catalog signs no object-store URL '
           'for it' END);
  END IF;
END
$$;

-- Signing as before, refused for an object of a directory store (object
-- names are "<store>/<key>"; the bucket's own requests name none).
ALTER FUNCTION cloud._presign(text, text, jsonb, jsonb, text, integer, timestamptz)
  RENAME TO _presign_s3;
CREATE FUNCTION cloud._presign(p_method text, p_object text,
                               p_query jsonb DEFAULT '{}',
                               p_headers jsonb DEFAULT '{}',
                               p_payload_hash text DEFAULT 'UNSIGNED-PAYLOAD',
                               p_expires integer DEFAULT NULL,
                               p_at timestamptz DEFAULT now())
  RETURNS text LANGUAGE plpgsql STABLE SET search_path = pg_catalog, cloud AS $$
DECLARE
  store cloud.stores;
BEGIN
  IF p_object ~ '^[0-9]{1,18}/' THEN
    SELECT * INTO store FROM cloud.stores s
     WHERE s.store_id = split_part(p_object, '/', 1)::bigint;
    IF FOUND THEN
      PERFORM cloud._content_kind_is(store, 's3');
    END IF;
  END IF;
  RETURN cloud._presign_s3(p_method, p_object, p_query, p_headers, p_payload_hash,
                           p_expires, p_at);
END
$$;

-- The kind of the store's content: 's3' or 'directory'.
CREATE FUNCTION cloud.store_content(p_store bigint) RETURNS text
  LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = pg_catalog, cloud AS $$
BEGIN
  RETURN (cloud._member(p_store, false)).content_kind;
END
$$;

-- The checks of an upload's target p_target (a normal path) in store
-- p_store, before any byte goes up: no folder at the path and no file
-- where a folder is needed (CM409), and the names of the file (unless it
-- replaces one) and of the folders the commit will make (CM400, CM409).
-- Answers the item now at the path (none: item_id NULL).
CREATE FUNCTION cloud._upload_target(p_store bigint, p_target text) RETURNS cloud.items
  LANGUAGE plpgsql STABLE SET search_path = pg_catalog, cloud AS $$
DECLARE
  existing cloud.items := cloud._find(p_store, p_target);
  ancestor text := cloud._parent(p_target);
  missing text[] := '{}';
  above cloud.items;
BEGIN
  IF existing.is_folder THEN
    PERFORM cloud._raise('CM409', 'a folder stands at the file path');
  END IF;
  IF existing.item_id IS NULL THEN
    missing := ARRAY[p_target];
  END IF;
  WHILE ancestor <> '/' LOOP
    above := cloud._find(p_store, ancestor);
    IF above.is_folder = false THEN
      PERFORM cloud._raise('CM409', 'a file stands where a folder is needed');
    END IF;
    IF above.item_id IS NULL THEN
      missing := ancestor || missing;
    END IF;
    ancestor := cloud._parent(ancestor);
  END LOOP;
  -- Top down, as the commit makes them.
  FOREACH ancestor IN ARRAY missing LOOP
    PERFORM cloud._check_new_name(p_store, ancestor);
  END LOOP;
  RETURN existing;
END
$$;

-- Starts an upload as 0016 made it, its target checked by _upload_target.
CREATE OR REPLACE FUNCTION cloud.start_upload(p_store bigint, p_path text, p_size bigint,
                                              p_md5 text, p_part_md5s text[] DEFAULT NULL)
  RETURNS TABLE(content_key text, step text, part_number integer, method text, url text,
                headers jsonb, body text)
  LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, cloud AS $$
DECLARE
  store cloud.stores := cloud._member(p_store, true);
  limits cloud.settings;
  target text := cloud._path(p_path);
  md5 text;
  parts text[];
  nparts bigint;
  existing cloud.items;
  key text := encode(cloud_crypto.gen_random_bytes(16), 'hex');
  object text;
  signed jsonb;
BEGIN
  SELECT * INTO limits FROM cloud.settings;
  IF p_size IS NULL OR p_size < 0 THEN
    PERFORM cloud._raise('CM422', 'a file size is not negative');
  END IF;
  nparts := (p_size + limits.part_size - 1) / limits.part_size;
  IF p_md5 IS NOT NULL OR p_size <= limits.multipart_threshold OR p_part_md5s IS NOT NULL THEN
    md5 := cloud._md5_hex(p_md5);
  END IF;
  existing := cloud._upload_target(p_store, target);
  IF p_size > limits.multipart_threshold THEN
    IF nparts > 10000 THEN
      PERFORM cloud._raise('CM422', 'the file has more than 10000 parts');
    END IF;
    IF md5 IS NULL THEN
      parts := array_fill(NULL::text, ARRAY[nparts::integer]);
    ELSIF coalesce(cardinality(p_part_md5s), 0) <> nparts THEN
      PERFORM cloud._raise('CM422', format('a file of %s bytes goes up in %s parts of %s bytes',
        p_size, nparts, limits.part_size));
    ELSE
      parts := ARRAY(SELECT cloud._md5_hex(m) FROM unnest(p_part_md5s) WITH ORDINALITY AS u(m, n)
                      ORDER BY n);
    END IF;
  ELSIF coalesce(cardinality(p_part_md5s), 0) <> 0 THEN
    PERFORM cloud._raise('CM422', 'a file up to the multipart threshold goes up in one piece');
  END IF;
  PERFORM cloud._reserve(store, coalesce(existing.size, 0), p_size);
  INSERT INTO cloud.objects(store_id, content_key, size, md5, target_path, part_md5s, started_by)
  VALUES (p_store, key, p_size, md5, target, parts, session_user);
  object := cloud._object_name(p_store, key);
  IF parts IS NULL THEN
    signed := cloud._create_headers() || jsonb_build_object(
      'content-md5', cloud._md5_base64(md5), 'content-length', p_size::text);
    RETURN QUERY SELECT key, 'put'::text, 1, 'PUT'::text,
      cloud._presign('PUT', object, '{}', signed), cloud._sent_headers(signed), NULL::text;
  ELSE
    RETURN QUERY SELECT key, 'create'::text, NULL::integer, 'POST'::text,
      cloud._presign('POST', object, '{"uploads": ""}', cloud._create_headers()),
      cloud._create_headers(), NULL::text;
  END IF;
END
$$;

-- Starts an upload of about p_size bytes (NULL: not known; the commit
-- counts what was written) to p_path of a directory store: the checks of
-- start_upload, a reservation of the bytes, and the content key the desktop
-- writes the file under. CM405 for an S3 store.
CREATE FUNCTION cloud.begin_directory_upload(p_store bigint, p_path text, p_size bigint)
  RETURNS text LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, cloud AS $$
DECLARE
  store cloud.stores := cloud._member(p_store, true);
  target text := cloud._path(p_path);
  existing cloud.items;
  key text := encode(cloud_crypto.gen_random_bytes(16), 'hex');
BEGIN
  PERFORM cloud._content_kind_is(store, 'directory');
  IF p_size < 0 THEN
    PERFORM cloud._raise('CM422', 'a file size is not negative');
  END IF;
  existing := cloud._upload_target(p_store, target);
  PERFORM cloud._reserve(store, coalesce(existing.size, 0), coalesce(p_size, 0));
  INSERT INTO cloud.objects(store_id, content_key, size, md5, target_path, started_by)
  VALUES (p_store, key, coalesce(p_size, 0), NULL, target, session_user);
  RETURN key;
END
$$;

-- Makes the content the desktop wrote under p_key (p_size bytes with MD5
-- p_md5, as it measured them) the content of the upload's file; the quota
-- is checked with that size (CM507). A pending upload is its starter's
-- (CM412 for another role). Asked again after it committed, it answers the
-- revision when the MD5 is the committed one (CM409 otherwise).
CREATE FUNCTION cloud.commit_directory_upload(p_store bigint, p_key text, p_size bigint,
                                              p_md5 text, p_media_type text DEFAULT NULL,
                                              p_meta jsonb DEFAULT NULL)
  RETURNS bigint LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, cloud AS $$
DECLARE
  store cloud.stores := cloud._member(p_store, true);
  measured text := cloud._md5_hex(p_md5);
  obj cloud.objects;
BEGIN
  PERFORM cloud._content_kind_is(store, 'directory');
  IF p_size IS NULL OR p_size < 0 THEN
    PERFORM cloud._raise('CM422', 'a file size is not negative');
  END IF;
  SELECT * INTO obj FROM cloud.objects o
   WHERE o.store_id = p_store AND o.content_key = p_key AND o.state = 'committed';
  IF FOUND THEN
    IF obj.md5 <> measured OR obj.size <> p_size THEN
      PERFORM cloud._raise('CM409', 'the upload was committed with other content');
    END IF;
    RETURN cloud._revision(p_store);
  END IF;
  obj := cloud._pending(p_store, p_key);
  IF obj.started_by IS DISTINCT FROM session_user THEN
    PERFORM cloud._raise('CM412', 'no such pending upload');
  END IF;
  UPDATE cloud.objects o SET size = p_size, md5 = measured
   WHERE o.store_id = p_store AND o.content_key = p_key;
  RETURN cloud._commit_upload_once(p_store, p_key, p_media_type, p_meta);
END
$$;

-- Where the content of files of a directory store is read: its key, size
-- and MD5. CM404 when a path is no file; CM405 for an S3 store.
CREATE FUNCTION cloud.download_sources(p_store bigint, p_paths text[])
  RETURNS TABLE(path text, content_key text, size bigint, md5 text)
  LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = pg_catalog, cloud AS $$
DECLARE
  p text;
  file cloud.items;
BEGIN
  PERFORM cloud._content_kind_is(cloud._member(p_store, false), 'directory');
  FOREACH p IN ARRAY coalesce(p_paths, '{}') LOOP
    file := cloud._find(p_store, cloud._path(p));
    IF file.item_id IS NULL OR file.is_folder THEN
      PERFORM cloud._raise('CM404', 'no such file');
    END IF;
    RETURN QUERY SELECT file.path::text, file.content_key, file.size, file.md5;
  END LOOP;
END
$$;

-- The published file p_source names, as 0007's published_download_url
-- finds it (its content-service name, or its cloud path in a published
-- folder or listed as a thumbnail); CM404 when there is none. The caller
-- checked it may read the store's publications.
CREATE FUNCTION cloud._published_file(p_store bigint, p_source text) RETURNS cloud.items
  LANGUAGE plpgsql STABLE SET search_path = pg_catalog, cloud AS $$
DECLARE
  file cloud.items;
  source_path text := cloud._normal_path(p_source, false);
  ancestor text;
  found boolean := false;
BEGIN
  file := cloud._find(p_store, cloud._normal_path(
    (SELECT t.key FROM cloud.publication_thumbs t
      WHERE t.store_id = p_store AND t.value = p_source LIMIT 1), false));
  found := file.item_id IS NOT NULL AND NOT file.is_folder;
  IF NOT found AND source_path IS NOT NULL THEN
    file := cloud._find(p_store, source_path);
    IF file.item_id IS NOT NULL AND NOT file.is_folder THEN
      ancestor := cloud._parent(source_path);
      WHILE ancestor <> '/' AND NOT found LOOP
        found := EXISTS (SELECT 1 FROM cloud.publications p JOIN cloud.items i
                           USING (store_id, item_id)
                          WHERE i.store_id = p_store AND i.path = ancestor);
        ancestor := cloud._parent(ancestor);
      END LOOP;
      found := found OR EXISTS (SELECT 1 FROM cloud.publication_thumbs t
                                 WHERE t.store_id = p_store
                                   AND (t.key = p_source OR t.key = source_path));
    END IF;
  END IF;
  IF NOT found THEN
    PERFORM cloud._raise('CM404', 'no such published file');
  END IF;
  RETURN file;
END
$$;

CREATE OR REPLACE FUNCTION cloud.published_download_url(p_store bigint, p_source text)
  RETURNS TABLE(path text, url text, size bigint, md5 text, expires_at timestamptz)
  LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = pg_catalog, cloud AS $$
BEGIN
  PERFORM cloud._reader(p_store);
  RETURN QUERY SELECT * FROM cloud._download(cloud._published_file(p_store, p_source));
END
$$;

-- The key, size and MD5 of a published file of a directory store.
CREATE FUNCTION cloud.published_source(p_store bigint, p_source text)
  RETURNS TABLE(path text, content_key text, size bigint, md5 text)
  LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = pg_catalog, cloud AS $$
DECLARE
  file cloud.items;
BEGIN
  PERFORM cloud._reader(p_store);
  PERFORM cloud._content_kind_is((SELECT s FROM cloud.stores s WHERE s.store_id = p_store),
                                 'directory');
  file := cloud._published_file(p_store, p_source);
  RETURN QUERY SELECT file.path::text, file.content_key, file.size, file.md5;
END
$$;

-- Whether the catalog holds the content under p_key of a desktop's store:
-- a file's, or a pending upload's. A collector of the directory keeps it.
CREATE FUNCTION cloud.holds_content(p_store bigint, p_key text) RETURNS boolean
  LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = pg_catalog, cloud AS $$
BEGIN
  PERFORM cloud._member(p_store, false);
  RETURN EXISTS (SELECT 1 FROM cloud.objects o
                  WHERE o.store_id = p_store AND o.content_key = p_key);
END
$$;

-- The object-store collector's candidates as 0012 made them, of S3 stores
-- only; gc_directory_candidates lists those of a directory store. An object
-- may go when it is committed and no file referred to it for longer than a
-- URL lives (a reader may still be reading it), or when its upload expired
-- or was abandoned.
CREATE FUNCTION cloud._collectable(p_object cloud.objects) RETURNS boolean
  LANGUAGE sql STABLE SET search_path = pg_catalog, cloud AS $$
  SELECT (p_object.state = 'committed' AND p_object.refs = 0
          AND p_object.released_at < now() - make_interval(secs => s.url_lifetime))
      OR (p_object.state = 'pending' AND p_object.created < now() - make_interval(secs => s.pending_ttl))
      OR (p_object.state = 'pending'
          AND p_object.abandoned_at < now() - make_interval(secs => s.url_lifetime))
    FROM cloud.settings s
$$;

CREATE OR REPLACE FUNCTION cloud.gc_candidates(p_limit integer DEFAULT 1000)
  RETURNS TABLE(store_id bigint, content_key text, object_name text, upload_id text,
                reason text)
  LANGUAGE sql STABLE SET search_path = pg_catalog, cloud AS $$
  SELECT o.store_id, o.content_key, cloud._object_name(o.store_id, o.content_key), o.upload_id,
         CASE WHEN o.state = 'committed' THEN 'unreferenced'
              WHEN o.abandoned_at IS NOT NULL THEN 'abandoned upload'
              ELSE 'expired upload' END
    FROM cloud.objects o JOIN cloud.stores st USING (store_id)
   WHERE st.content_kind = 's3' AND cloud._collectable(o)
   ORDER BY o.store_id, o.content_key LIMIT p_limit
$$;

CREATE FUNCTION cloud.gc_directory_candidates(p_store bigint, p_limit integer DEFAULT 1000)
  RETURNS TABLE(content_key text, reason text)
  LANGUAGE plpgsql STABLE SET search_path = pg_catalog, cloud AS $$
BEGIN
  PERFORM cloud._content_kind_is((SELECT s FROM cloud.stores s WHERE s.store_id = p_store),
                                 'directory');
  RETURN QUERY
  SELECT o.content_key, CASE WHEN o.state = 'committed' THEN 'unreferenced'
                             WHEN o.abandoned_at IS NOT NULL THEN 'abandoned upload'
                             ELSE 'expired upload' END
    FROM cloud.objects o
   WHERE o.store_id = p_store AND cloud._collectable(o)
   ORDER BY o.content_key LIMIT p_limit;
END
$$;

-- Of the keys a collector found in a directory store's directory, those a
-- row of the catalog holds (a file's content, a pending upload's).
CREATE FUNCTION cloud.gc_holds_content(p_store bigint, p_keys text[]) RETURNS SETOF text
  LANGUAGE sql STABLE SET search_path = pg_catalog, cloud AS $$
  SELECT o.content_key FROM cloud.objects o
   WHERE o.store_id = p_store AND o.content_key = ANY (p_keys)
   ORDER BY o.content_key
$$;

-- Sets the kind of a store's content; a store that holds content already
-- (a file or a pending upload) keeps its kind (CM409).
CREATE FUNCTION cloud.admin_set_content_kind(p_store bigint, p_kind text) RETURNS void
  LANGUAGE plpgsql SET search_path = pg_catalog, cloud AS $$
BEGIN
  IF p_kind IS NULL OR p_kind NOT IN ('s3', 'directory') THEN
    PERFORM cloud._raise('CM422', 'a store''s content is ''s3'' or ''directory''');
  END IF;
  IF NOT EXISTS (SELECT 1 FROM cloud.stores WHERE store_id = p_store) THEN
    PERFORM cloud._raise('CM404', 'no such store');
  END IF;
  IF EXISTS (SELECT 1 FROM cloud.stores WHERE store_id = p_store AND content_kind = p_kind) THEN
    RETURN;
  END IF;
  IF EXISTS (SELECT 1 FROM cloud.objects WHERE store_id = p_store) THEN
    PERFORM cloud._raise('CM409', 'the store holds content: its kind stays');
  END IF;
  UPDATE cloud.stores SET content_kind = p_kind WHERE store_id = p_store;
END
$$;

REVOKE EXECUTE ON FUNCTION
  cloud._content_kind_is(cloud.stores, text),
  cloud._upload_target(bigint, text),
  cloud._presign(text, text, jsonb, jsonb, text, integer, timestamptz),
  cloud._published_file(bigint, text),
  cloud._collectable(cloud.objects),
  cloud.gc_directory_candidates(bigint, integer),
  cloud.gc_holds_content(bigint, text[]),
  cloud.admin_set_content_kind(bigint, text),
  cloud.store_content(bigint),
  cloud.begin_directory_upload(bigint, text, bigint),
  cloud.commit_directory_upload(bigint, text, bigint, text, text, jsonb),
  cloud.download_sources(bigint, text[]),
  cloud.published_source(bigint, text),
  cloud.holds_content(bigint, text)
  FROM PUBLIC;
GRANT EXECUTE ON FUNCTION
  cloud.store_content(bigint),
  cloud.begin_directory_upload(bigint, text, bigint),
  cloud.commit_directory_upload(bigint, text, bigint, text, text, jsonb),
  cloud.download_sources(bigint, text[]),
  cloud.holds_content(bigint, text)
  TO cloud_desktop;
GRANT EXECUTE ON FUNCTION cloud.published_source(bigint, text) TO cloud_content, cloud_desktop;
