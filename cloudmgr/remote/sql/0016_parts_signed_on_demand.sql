-- Multipart uploads whose parts are signed as the desktop reads them.
--
-- start_upload of a file above the multipart threshold may now leave out
-- both the file's MD5 and its parts' MD5s: it reserves the declared size
-- and answers the create step, as before. The desktop then reads each part
-- once, hashes it and asks sign_parts for that part's URL, which signs the
-- part's length (fixed by the reservation) and its MD5, so the object store
-- refuses other bytes. A part keeps the MD5 it was first signed with.
-- complete_parts answers the complete and abort steps once every part is
-- signed; its body lists the signed MD5s as the parts' ETags, so the object
-- store refuses to assemble any other part. commit_upload takes the whole
-- file's MD5 (the desktop's statement, as the MD5 given to start_upload
-- was) and records the multipart ETag the signed parts make, which a
-- listing of the bucket can be checked against.
--
-- A pending upload is its starter's: another role of the store can neither
-- sign its parts nor complete it.
SET ROLE cloud_owner;

ALTER TABLE cloud.objects ALTER COLUMN md5 DROP NOT NULL;
ALTER TABLE cloud.objects ADD CONSTRAINT objects_md5_known
  CHECK (state = 'pending' OR md5 IS NOT NULL);
ALTER TABLE cloud.objects ADD COLUMN started_by name;
ALTER TABLE cloud.objects ADD COLUMN etag text;

-- The ETag the object store gives an object assembled from parts with
-- these MD5s (hex): the MD5 of their digests, a dash, their count.
CREATE FUNCTION cloud._multipart_etag(p_part_md5s text[]) RETURNS text
  LANGUAGE sql IMMUTABLE SET search_path = pg_catalog, cloud AS $$
  SELECT md5(string_agg(decode(m, 'hex'), ''::bytea ORDER BY n)) || '-' || count(*)
    FROM unnest(p_part_md5s) WITH ORDINALITY AS u(m, n)
$$;

-- The pending multipart upload p_key of the caller (locked), with the
-- multipart upload p_upload_id; the first id given is recorded, another
-- one is refused (CM409).
CREATE FUNCTION cloud._own_parts(p_store bigint, p_key text, p_upload_id text)
  RETURNS cloud.objects LANGUAGE plpgsql SET search_path = pg_catalog, cloud AS $$
DECLARE
  obj cloud.objects;
BEGIN
  PERFORM cloud._member(p_store, true);
  obj := cloud._pending(p_store, p_key);
  IF obj.started_by IS NOT NULL AND obj.started_by <> session_user THEN
    PERFORM cloud._raise('CM412', 'no such pending upload');
  END IF;
  IF obj.part_md5s IS NULL THEN
    PERFORM cloud._raise('CM422', 'this upload goes up in one piece');
  END IF;
  IF p_upload_id IS NULL OR p_upload_id = '' OR length(p_upload_id) > 1024 THEN
    PERFORM cloud._raise('CM422', 'an upload id is 1 to 1024 characters');
  END IF;
  IF obj.upload_id IS NOT NULL AND obj.upload_id <> p_upload_id THEN
    PERFORM cloud._raise('CM409', 'the upload has another multipart upload');
  END IF;
  IF obj.upload_id IS NULL THEN
    UPDATE cloud.objects SET upload_id = p_upload_id
     WHERE store_id = p_store AND content_key = p_key;
    obj.upload_id := p_upload_id;
  END IF;
  RETURN obj;
END
$$;

-- The abort step of a multipart upload.
CREATE FUNCTION cloud._abort_step(p_store bigint, p_key text, p_upload_id text)
  RETURNS TABLE(content_key text, step text, part_number integer, method text, url text,
                headers jsonb, body text)
  LANGUAGE sql STABLE SET search_path = pg_catalog, cloud AS $$
  SELECT p_key, 'abort'::text, NULL::integer, 'DELETE'::text,
         cloud._presign('DELETE', cloud._object_name(p_store, p_key),
                        jsonb_build_object('uploadId', p_upload_id)),
         '{}'::jsonb, NULL::text
$$;

-- Starts an upload as 0013 made it. Above the multipart threshold, the
-- MD5s may be left out (both of them): the parts are then signed one by
-- one (sign_parts) and the file's MD5 is given at commit.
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
  ancestor text := cloud._parent(target);
  missing text[] := '{}';
  above cloud.items;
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
  existing := cloud._find(p_store, target);
  IF existing.is_folder THEN
    PERFORM cloud._raise('CM409', 'a folder stands at the file path');
  END IF;
  IF existing.item_id IS NULL THEN
    missing := ARRAY[target];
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

-- The steps of parts p_first, p_first + 1, ... of the caller's multipart
-- upload p_key, whose MD5s (hex) are p_md5s, then its abort step (alone
-- for no MD5s: the desktop records its multipart upload so). Each part
-- signs its length as the reservation fixes it, its MD5 and the part
-- headers of 0012. CM412: no pending upload of the caller; CM422: a part
-- number outside the upload, a malformed MD5; CM409: another upload id
-- than the first, a part signed before with another MD5.
CREATE FUNCTION cloud.sign_parts(p_store bigint, p_key text, p_upload_id text,
                                 p_first integer, p_md5s text[])
  RETURNS TABLE(content_key text, step text, part_number integer, method text, url text,
                headers jsonb, body text)
  LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, cloud AS $$
DECLARE
  obj cloud.objects := cloud._own_parts(p_store, p_key, p_upload_id);
  part_size bigint := (SELECT s.part_size FROM cloud.settings s);
  given text[];
  n integer;
BEGIN
  IF p_md5s IS NULL OR p_first IS NULL OR p_first < 1
     OR p_first + cardinality(p_md5s) - 1 > cardinality(obj.part_md5s) THEN
    PERFORM cloud._raise('CM422', format('the upload has parts 1 to %s',
                                         cardinality(obj.part_md5s)));
  END IF;
  given := ARRAY(SELECT cloud._md5_hex(m) FROM unnest(p_md5s) WITH ORDINALITY AS u(m, i)
                  ORDER BY i);
  FOR i IN 1 .. cardinality(given) LOOP
    n := p_first + i - 1;
    IF obj.part_md5s[n] IS NOT NULL AND obj.part_md5s[n] <> given[i] THEN
      PERFORM cloud._raise('CM409', format('part %s was signed with another MD5', n));
    END IF;
    obj.part_md5s[n] := given[i];
  END LOOP;
  UPDATE cloud.objects SET part_md5s = obj.part_md5s
   WHERE store_id = p_store AND objects.content_key = p_key;
  RETURN QUERY
  SELECT p_key, 'part'::text, (p_first + i - 1)::integer, 'PUT'::text,
         cloud._presign('PUT', cloud._object_name(p_store, p_key),
                        jsonb_build_object('uploadId', p_upload_id,
                                           'partNumber', (p_first + i - 1)::text), h),
         cloud._sent_headers(h), NULL::text
    FROM unnest(given) WITH ORDINALITY AS u(m, i),
         LATERAL (SELECT least(part_size, obj.size - (p_first + i - 2) * part_size) AS len) AS l,
         LATERAL (SELECT cloud._part_headers() || jsonb_build_object(
                    'content-md5', cloud._md5_base64(m), 'content-length', l.len::text) AS h) AS s
   ORDER BY i;
  RETURN QUERY SELECT * FROM cloud._abort_step(p_store, p_key, p_upload_id);
END
$$;

-- The complete and abort steps of the caller's multipart upload p_key once
-- every part is signed (CM412 before); the complete body names each part
-- by its signed MD5.
CREATE FUNCTION cloud.complete_parts(p_store bigint, p_key text, p_upload_id text)
  RETURNS TABLE(content_key text, step text, part_number integer, method text, url text,
                headers jsonb, body text)
  LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, cloud AS $$
DECLARE
  obj cloud.objects := cloud._own_parts(p_store, p_key, p_upload_id);
  unsigned integer;
  complete text;
BEGIN
  SELECT min(n) INTO unsigned FROM unnest(obj.part_md5s) WITH ORDINALITY AS u(m, n)
   WHERE m IS NULL;
  IF unsigned IS NOT NULL THEN
    PERFORM cloud._raise('CM412', format('part %s was never signed', unsigned));
  END IF;
  SELECT '<CompleteMultipartUpload>'
         || string_agg(format('<Part><PartNumber>%s</PartNumber><ETag>"%s"</ETag></Part>', n, m),
                       '' ORDER BY n)
         || '</CompleteMultipartUpload>'
    INTO complete FROM unnest(obj.part_md5s) WITH ORDINALITY AS u(m, n);
  RETURN QUERY
  SELECT p_key, 'complete'::text, NULL::integer, 'POST'::text,
         cloud._presign('POST', cloud._object_name(p_store, p_key),
                        jsonb_build_object('uploadId', p_upload_id), '{}',
                        cloud._sha256_hex(complete)),
         jsonb_build_object('x-amz-content-sha256', cloud._sha256_hex(complete)), complete;
  RETURN QUERY SELECT * FROM cloud._abort_step(p_store, p_key, p_upload_id);
END
$$;

-- The previous libraries' part steps, all at once, for an upload that
-- gave its parts' MD5s to start_upload.
CREATE OR REPLACE FUNCTION cloud.upload_parts(p_store bigint, p_key text, p_upload_id text)
  RETURNS TABLE(content_key text, step text, part_number integer, method text, url text,
                headers jsonb, body text)
  LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, cloud AS $$
DECLARE
  obj cloud.objects := cloud._own_parts(p_store, p_key, p_upload_id);
BEGIN
  IF array_position(obj.part_md5s, NULL) IS NOT NULL THEN
    PERFORM cloud._raise('CM422', 'this upload''s parts are signed as they are read (sign_parts)');
  END IF;
  RETURN QUERY SELECT * FROM cloud.sign_parts(p_store, p_key, p_upload_id, 1, obj.part_md5s) s
                WHERE s.step = 'part';
  RETURN QUERY SELECT * FROM cloud.complete_parts(p_store, p_key, p_upload_id);
END
$$;

-- commit_upload as 0012 made it, taking the file's MD5 (hex): required
-- when start_upload left it out, else it must be the one given there
-- (CM409). Every part must be signed (CM412). A commit asked again answers
-- the revision when it names the committed MD5 (or none).
DROP FUNCTION cloud.commit_upload(bigint, text, text, jsonb);
CREATE FUNCTION cloud.commit_upload(p_store bigint, p_key text, p_media_type text DEFAULT NULL,
                                    p_meta jsonb DEFAULT NULL, p_md5 text DEFAULT NULL)
  RETURNS bigint LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, cloud AS $$
DECLARE
  declared text := CASE WHEN p_md5 IS NULL THEN NULL ELSE cloud._md5_hex(p_md5) END;
  obj cloud.objects;
BEGIN
  PERFORM cloud._member(p_store, true);
  SELECT * INTO obj FROM cloud.objects o
   WHERE o.store_id = p_store AND o.content_key = p_key AND o.state = 'committed';
  IF FOUND THEN
    IF declared IS NOT NULL AND declared <> obj.md5 THEN
      PERFORM cloud._raise('CM409', 'the upload was committed with another MD5');
    END IF;
    RETURN cloud._revision(p_store);
  END IF;
  obj := cloud._pending(p_store, p_key);
  IF obj.md5 IS NULL AND declared IS NULL THEN
    PERFORM cloud._raise('CM422', 'the file''s MD5 is given at commit');
  END IF;
  IF obj.md5 IS NOT NULL AND declared IS NOT NULL AND obj.md5 <> declared THEN
    PERFORM cloud._raise('CM409', 'the file''s MD5 is not the one its upload declared');
  END IF;
  IF array_position(obj.part_md5s, NULL) IS NOT NULL THEN
    PERFORM cloud._raise('CM412', format('part %s was never signed',
                                         array_position(obj.part_md5s, NULL)));
  END IF;
  UPDATE cloud.objects
     SET md5 = coalesce(obj.md5, declared),
         etag = CASE WHEN obj.part_md5s IS NULL THEN NULL
                     ELSE cloud._multipart_etag(obj.part_md5s) END
   WHERE store_id = p_store AND content_key = p_key;
  RETURN cloud._commit_upload_once(p_store, p_key, p_media_type, p_meta);
END
$$;

REVOKE EXECUTE ON FUNCTION
  cloud._multipart_etag(text[]), cloud._own_parts(bigint, text, text),
  cloud._abort_step(bigint, text, text),
  cloud.sign_parts(bigint, text, text, integer, text[]),
  cloud.complete_parts(bigint, text, text),
  cloud.commit_upload(bigint, text, text, jsonb, text)
  FROM PUBLIC;
GRANT EXECUTE ON FUNCTION
  cloud.sign_parts(bigint, text, text, integer, text[]),
  cloud.complete_parts(bigint, text, text),
  cloud.commit_upload(bigint, text, text, jsonb, text)
  TO cloud_desktop;
