-- Uploads and downloads through presigned URLs.
--
-- An upload is two calls around the transfer. begin_upload checks the path
-- and the quota, chooses a fresh random content key (never derived from the
-- path) and records a pending object with the declared size and MD5; its
-- URLs bind those bytes: a single PUT signs Content-Length and Content-MD5,
-- so the object store refuses any other body. commit_upload then makes the
-- object the file's content; replacing a file always writes a new object.
--
-- Above settings.multipart_threshold the file goes up in parts of
-- settings.part_size, whose MD5s the desktop declares at begin_upload. The
-- catalog makes no HTTP calls, so the desktop runs every step with URLs the
-- catalog signed:
--   1. begin_upload: a POST ?uploads URL (CreateMultipartUpload);
--   2. upload_parts with the UploadId the store answered: one PUT per part,
--      each signing that part's Content-Length and Content-MD5; the
--      CompleteMultipartUpload POST with its body, which the catalog writes
--      itself (part numbers and ETags = part MD5s) and binds by signing its
--      SHA-256 (x-amz-content-sha256), so no other part list can complete
--      the object; and an AbortMultipartUpload DELETE;
--   3. commit_upload.
-- The MD5 of the whole file stays in the catalog for downloads to verify (a
-- multipart ETag is no MD5).
--
-- Every step row: (content_key, step, part_number, method, url, headers,
-- body): send `method` to `url` with exactly `headers` (and `body` when set).
SET ROLE cloud_owner;

CREATE FUNCTION cloud._md5_hex(p_md5 text) RETURNS text
  LANGUAGE plpgsql IMMUTABLE SET search_path = pg_catalog, cloud AS $$
BEGIN
  IF p_md5 IS NULL OR lower(p_md5) !~ '^[0-9a-f]{32}$' THEN
    PERFORM cloud._raise('CM422', 'an MD5 is 32 hexadecimal digits');
  END IF;
  RETURN lower(p_md5);
END
$$;

CREATE FUNCTION cloud._md5_base64(p_md5 text) RETURNS text
  LANGUAGE sql IMMUTABLE SET search_path = pg_catalog, cloud AS $$
  SELECT encode(decode(p_md5, 'hex'), 'base64')
$$;

-- The pending upload p_key of the store (locked), or CM412.
CREATE FUNCTION cloud._pending(p_store bigint, p_key text) RETURNS cloud.objects
  LANGUAGE plpgsql SET search_path = pg_catalog, cloud AS $$
DECLARE
  obj cloud.objects;
BEGIN
  SELECT * INTO obj FROM cloud.objects
   WHERE store_id = p_store AND content_key = p_key AND state = 'pending' FOR UPDATE;
  IF NOT FOUND THEN
    PERFORM cloud._raise('CM412', 'no such pending upload');
  END IF;
  IF obj.created < now() - make_interval(secs => (SELECT pending_ttl FROM cloud.settings)) THEN
    PERFORM cloud._raise('CM412', 'the upload expired');
  END IF;
  RETURN obj;
END
$$;

-- Starts an upload of p_size bytes with MD5 p_md5 (hex) to p_path. Files
-- above the multipart threshold declare the MD5 of each part (p_part_md5s,
-- settings.part_size bytes each, the last one the rest); smaller files
-- declare none. Returns the steps: 'put', or 'create' for a multipart
-- upload. CM409 where a folder or a file above stands in the way, CM507
-- when the file cannot fit the quota.
CREATE FUNCTION cloud.begin_upload(p_store bigint, p_path text, p_size bigint, p_md5 text,
                                   p_part_md5s text[] DEFAULT NULL)
  RETURNS TABLE(content_key text, step text, part_number integer, method text, url text,
                headers jsonb, body text)
  LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, cloud AS $$
DECLARE
  store cloud.stores := cloud._member(p_store, true);
  limits cloud.settings;
  target text := cloud._path(p_path);
  md5 text := cloud._md5_hex(p_md5);
  parts text[];
  existing cloud.items;
  ancestor text := cloud._parent(target);
  key text := encode(cloud_crypto.gen_random_bytes(16), 'hex');
  object text;
BEGIN
  SELECT * INTO limits FROM cloud.settings;
  IF p_size IS NULL OR p_size < 0 THEN
    PERFORM cloud._raise('CM422', 'a file size is not negative');
  END IF;
  existing := cloud._find(p_store, target);
  IF existing.is_folder THEN
    PERFORM cloud._raise('CM409', 'a folder stands at the file path');
  END IF;
  WHILE ancestor <> '/' LOOP
    IF (cloud._find(p_store, ancestor)).is_folder = false THEN
      PERFORM cloud._raise('CM409', 'a file stands where a folder is needed');
    END IF;
    ancestor := cloud._parent(ancestor);
  END LOOP;
  IF store.used_bytes - coalesce(existing.size, 0) + p_size > store.quota_bytes THEN
    PERFORM cloud._raise('CM507', 'storage quota exceeded');
  END IF;
  IF p_size > limits.multipart_threshold THEN
    IF coalesce(cardinality(p_part_md5s), 0)
       <> (p_size + limits.part_size - 1) / limits.part_size THEN
      PERFORM cloud._raise('CM422', format('a file of %s bytes goes up in %s parts of %s bytes',
        p_size, (p_size + limits.part_size - 1) / limits.part_size, limits.part_size));
    END IF;
    IF (p_size + limits.part_size - 1) / limits.part_size > 10000 THEN
      PERFORM cloud._raise('CM422', 'the file has more than 10000 parts');
    END IF;
    parts := ARRAY(SELECT cloud._md5_hex(m) FROM unnest(p_part_md5s) WITH ORDINALITY AS u(m, n)
                    ORDER BY n);
  ELSIF coalesce(cardinality(p_part_md5s), 0) <> 0 THEN
    PERFORM cloud._raise('CM422', 'a file up to the multipart threshold goes up in one piece');
  END IF;
  INSERT INTO cloud.objects(store_id, content_key, size, md5, target_path, part_md5s)
  VALUES (p_store, key, p_size, md5, target, parts);
  object := cloud._object_name(p_store, key);
  IF parts IS NULL THEN
    RETURN QUERY SELECT key, 'put'::text, 1, 'PUT'::text,
      cloud._presign('PUT', object, '{}', jsonb_build_object(
        'content-md5', cloud._md5_base64(md5), 'content-length', p_size::text)),
      jsonb_build_object('Content-MD5', cloud._md5_base64(md5), 'Content-Length', p_size::text),
      NULL::text;
  ELSE
    RETURN QUERY SELECT key, 'create'::text, NULL::integer, 'POST'::text,
      cloud._presign('POST', object, '{"uploads": ""}'), '{}'::jsonb, NULL::text;
  END IF;
END
$$;

-- The part steps of a multipart upload once the store answered its
-- UploadId: 'part' rows (PUT, one per part), then 'complete' (POST with
-- its body) and 'abort' (DELETE). CM412 for no such pending upload.
CREATE FUNCTION cloud.upload_parts(p_store bigint, p_key text, p_upload_id text)
  RETURNS TABLE(content_key text, step text, part_number integer, method text, url text,
                headers jsonb, body text)
  LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, cloud AS $$
DECLARE
  obj cloud.objects;
  part_size bigint := (SELECT s.part_size FROM cloud.settings s);
  object text;
  complete text;
  upload jsonb;
BEGIN
  PERFORM cloud._member(p_store, true);
  obj := cloud._pending(p_store, p_key);
  IF obj.part_md5s IS NULL THEN
    PERFORM cloud._raise('CM422', 'this upload goes up in one piece');
  END IF;
  IF p_upload_id IS NULL OR p_upload_id = '' OR length(p_upload_id) > 1024 THEN
    PERFORM cloud._raise('CM422', 'an upload id is 1 to 1024 characters');
  END IF;
  UPDATE cloud.objects SET upload_id = p_upload_id
   WHERE store_id = p_store AND objects.content_key = p_key;
  object := cloud._object_name(p_store, p_key);
  upload := jsonb_build_object('uploadId', p_upload_id);
  SELECT '<CompleteMultipartUpload>'
         || string_agg(format('<Part><PartNumber>%s</PartNumber><ETag>"%s"</ETag></Part>', n, m),
                       '' ORDER BY n)
         || '</CompleteMultipartUpload>'
    INTO complete FROM unnest(obj.part_md5s) WITH ORDINALITY AS u(m, n);
  RETURN QUERY
  SELECT p_key, 'part'::text, n::integer, 'PUT'::text,
         cloud._presign('PUT', object, upload || jsonb_build_object('partNumber', n::text),
                        jsonb_build_object('content-md5', cloud._md5_base64(m),
                                           'content-length', len::text)),
         jsonb_build_object('Content-MD5', cloud._md5_base64(m), 'Content-Length', len::text),
         NULL::text
    FROM unnest(obj.part_md5s) WITH ORDINALITY AS u(m, n),
         LATERAL (SELECT least(part_size, obj.size - (n - 1) * part_size) AS len) AS l
   ORDER BY n;
  RETURN QUERY
  SELECT p_key, 'complete'::text, NULL::integer, 'POST'::text,
         cloud._presign('POST', object, upload, '{}', cloud._sha256_hex(complete)),
         jsonb_build_object('x-amz-content-sha256', cloud._sha256_hex(complete)), complete;
  RETURN QUERY
  SELECT p_key, 'abort'::text, NULL::integer, 'DELETE'::text,
         cloud._presign('DELETE', object, upload), '{}'::jsonb, NULL::text;
END
$$;

-- Makes a stored upload the content of its file, creating the parents; a
-- replaced file merges the given pairs and keeps its media type unless one
-- is given. Call it only once the object store accepted the object (for a
-- multipart upload: the complete step). CM412 for no such pending upload or
-- a multipart upload never created, CM409 where a folder stands, CM507 past
-- the quota.
CREATE FUNCTION cloud.commit_upload(p_store bigint, p_key text, p_media_type text DEFAULT NULL,
                                    p_meta jsonb DEFAULT NULL)
  RETURNS bigint LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, cloud AS $$
DECLARE
  now bigint := cloud._now();
  given jsonb := cloud._pairs(p_meta);
  obj cloud.objects;
  existing cloud.items;
  row cloud.items;
BEGIN
  PERFORM cloud._member(p_store, true);
  obj := cloud._pending(p_store, p_key);
  IF obj.part_md5s IS NOT NULL AND obj.upload_id IS NULL THEN
    PERFORM cloud._raise('CM412', 'the multipart upload was never created');
  END IF;
  PERFORM cloud._ensure_parents(p_store, obj.target_path, now);
  existing := cloud._find(p_store, obj.target_path);
  IF existing.is_folder THEN
    PERFORM cloud._raise('CM409', 'a folder stands at the file path');
  END IF;
  UPDATE cloud.objects
     SET state = 'committed', target_path = NULL, part_md5s = NULL, upload_id = NULL
   WHERE store_id = p_store AND content_key = p_key;
  PERFORM cloud._add_ref(p_store, p_key);
  IF existing.item_id IS NULL THEN
    row := cloud._insert_item(ROW(p_store, NULL, obj.target_path, false,
                                  coalesce(p_media_type, ''), cloud._merge_pairs('[]', given),
                                  obj.size, obj.md5, p_key, now, now)::cloud.items);
    PERFORM cloud._record_change(row, 1);
  ELSE
    PERFORM cloud._drop_ref(p_store, existing.content_key);
    UPDATE cloud.stores SET used_bytes = used_bytes + obj.size - existing.size
     WHERE store_id = p_store;
    UPDATE cloud.items
       SET media_type = coalesce(p_media_type, existing.media_type), size = obj.size,
           md5 = obj.md5, content_key = p_key, modified = now,
           meta = cloud._merge_pairs(existing.meta, given)
     WHERE store_id = p_store AND item_id = existing.item_id
    RETURNING * INTO row;
    PERFORM cloud._record_change(row, 2);
  END IF;
  PERFORM cloud._check_quota(p_store);
  RETURN cloud._revision(p_store);
END
$$;

-- Gives up a pending upload; the collector takes whatever was stored.
CREATE FUNCTION cloud.cancel_upload(p_store bigint, p_key text) RETURNS void
  LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, cloud AS $$
BEGIN
  PERFORM cloud._member(p_store, true);
  DELETE FROM cloud.objects
   WHERE store_id = p_store AND content_key = p_key AND state = 'pending';
  IF NOT FOUND THEN
    PERFORM cloud._raise('CM412', 'no such pending upload');
  END IF;
END
$$;

CREATE FUNCTION cloud._download(p_file cloud.items)
  RETURNS TABLE(path text, url text, size bigint, md5 text, expires_at timestamptz)
  LANGUAGE sql STABLE SET search_path = pg_catalog, cloud AS $$
  SELECT p_file.path::text,
         cloud._presign('GET', cloud._object_name(p_file.store_id, p_file.content_key)),
         p_file.size, p_file.md5,
         now() + make_interval(secs => (SELECT url_lifetime FROM cloud.settings))
$$;

-- GET URLs of files (ranged GETs allowed), with the size and the MD5 the
-- downloaded bytes must have. CM404 when a path is no file.
CREATE FUNCTION cloud.download_urls(p_store bigint, p_paths text[])
  RETURNS TABLE(path text, url text, size bigint, md5 text, expires_at timestamptz)
  LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = pg_catalog, cloud AS $$
DECLARE
  p text;
  file cloud.items;
BEGIN
  PERFORM cloud._member(p_store, false);
  FOREACH p IN ARRAY coalesce(p_paths, '{}') LOOP
    file := cloud._find(p_store, cloud._path(p));
    IF file.item_id IS NULL OR file.is_folder THEN
      PERFORM cloud._raise('CM404', 'no such file');
    END IF;
    RETURN QUERY SELECT * FROM cloud._download(file);
  END LOOP;
END
$$;

GRANT EXECUTE ON FUNCTION
  cloud.begin_upload(bigint, text, bigint, text, text[]),
  cloud.upload_parts(bigint, text, text),
  cloud.commit_upload(bigint, text, text, jsonb),
  cloud.cancel_upload(bigint, text),
  cloud.download_urls(bigint, text[])
  TO cloud_desktop;
