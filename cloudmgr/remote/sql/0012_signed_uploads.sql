-- Upload URLs that do one thing, pending uploads that count, commits that
-- may be asked again.
--
-- The object store honours request headers a signature does not cover: a
-- copy source, a canned ACL or grants, tags, a website redirect, customer
-- keys, a storage class. A signature cannot require a header to be absent,
-- so every URL that writes an object signs fixed, harmless values of the
-- headers that would change what it writes (the object store then refuses
-- any other value, and refuses grants next to a canned ACL), and the
-- bucket's policy (cloudmgr-store remote set-storage) refuses the forms no
-- value can disable (a copy source on a whole-object PUT, grants, server
-- side encryption).
--
-- begin_upload signed none of these: it is refused with CM426, naming the
-- library that calls start_upload instead (1.1.0 and later), since those
-- URLs carry empty header values that older libraries do not send.
--
-- Pending uploads reserve their declared bytes against the quota until they
-- are committed, cancelled or expire, and a store holds at most
-- settings.max_pending of them (CM507).
--
-- commit_upload may be asked again for an upload it committed (the answer
-- was lost): it answers the store's revision instead of CM412.
--
-- abandon_upload gives up a pending upload whose multipart upload the
-- desktop could not abort: the row stays, naming it, reserves nothing, can
-- no longer be used, and the collector aborts it once no URL can reach it.
SET ROLE cloud_owner;

ALTER TABLE cloud.settings
  ADD COLUMN max_pending integer NOT NULL DEFAULT 1000 CHECK (max_pending BETWEEN 1 AND 1000000);
ALTER TABLE cloud.objects ADD COLUMN abandoned_at timestamptz;
CREATE INDEX objects_pending_store ON cloud.objects(store_id) WHERE state = 'pending';

-- The pending upload p_key of the store (locked), or CM412; an abandoned
-- one is none.
CREATE OR REPLACE FUNCTION cloud._pending(p_store bigint, p_key text) RETURNS cloud.objects
  LANGUAGE plpgsql SET search_path = pg_catalog, cloud AS $$
DECLARE
  obj cloud.objects;
BEGIN
  SELECT * INTO obj FROM cloud.objects
   WHERE store_id = p_store AND content_key = p_key AND state = 'pending'
     AND abandoned_at IS NULL FOR UPDATE;
  IF NOT FOUND THEN
    PERFORM cloud._raise('CM412', 'no such pending upload');
  END IF;
  IF obj.created < now() - make_interval(secs => (SELECT pending_ttl FROM cloud.settings)) THEN
    PERFORM cloud._raise('CM412', 'the upload expired');
  END IF;
  RETURN obj;
END
$$;

-- The headers every request that creates an object signs: the object stays
-- private and of the standard class, carries no tags, no redirect and no
-- customer key.
CREATE FUNCTION cloud._create_headers() RETURNS jsonb
  LANGUAGE sql IMMUTABLE SET search_path = pg_catalog, cloud AS $$
  SELECT jsonb_build_object('x-amz-acl', 'private', 'x-amz-storage-class', 'STANDARD',
                            'x-amz-tagging', '', 'x-amz-website-redirect-location', '',
                            'x-amz-server-side-encryption-customer-algorithm', '')
$$;

-- The headers a part signs besides its length and MD5: no copy source (a
-- part copied from another object) and no customer key.
CREATE FUNCTION cloud._part_headers() RETURNS jsonb
  LANGUAGE sql IMMUTABLE SET search_path = pg_catalog, cloud AS $$
  SELECT jsonb_build_object('x-amz-copy-source', '',
                            'x-amz-server-side-encryption-customer-algorithm', '')
$$;

-- Header names as the desktop sends them (the signature takes any case).
CREATE FUNCTION cloud._sent_headers(p_signed jsonb) RETURNS jsonb
  LANGUAGE sql IMMUTABLE SET search_path = pg_catalog, cloud AS $$
  SELECT coalesce(jsonb_object_agg(CASE k WHEN 'content-md5' THEN 'Content-MD5'
                                          WHEN 'content-length' THEN 'Content-Length'
                                          ELSE k END, v), '{}')
    FROM jsonb_each(p_signed) AS h(k, v)
$$;

-- Checks that one more pending upload of p_size bytes, replacing a file of
-- p_replaced bytes, fits: the store's files, its live pending uploads and
-- this one within the quota, and fewer pending uploads than max_pending.
-- The store's row is locked (cloud._member), so concurrent uploads count in
-- turn.
CREATE FUNCTION cloud._reserve(p_store cloud.stores, p_replaced bigint, p_size bigint)
  RETURNS void LANGUAGE plpgsql SET search_path = pg_catalog, cloud AS $$
DECLARE
  limits cloud.settings;
  pending bigint;
  reserved bigint;
BEGIN
  SELECT * INTO limits FROM cloud.settings;
  SELECT count(*), coalesce(sum(o.size), 0) INTO pending, reserved
    FROM cloud.objects o
   WHERE o.store_id = p_store.store_id AND o.state = 'pending' AND o.abandoned_at IS NULL
     AND o.created >= now() - make_interval(secs => limits.pending_ttl);
  IF pending >= limits.max_pending THEN
    PERFORM cloud._raise('CM507', format('the store has %s uploads pending, the most it may',
                                         pending));
  END IF;
  IF p_store.used_bytes - p_replaced + reserved + p_size > p_store.quota_bytes THEN
    PERFORM cloud._raise('CM507', CASE WHEN reserved > 0
      THEN 'storage quota exceeded (pending uploads reserve their bytes)'
      ELSE 'storage quota exceeded' END);
  END IF;
END
$$;

-- Starts an upload of p_size bytes with MD5 p_md5 (hex) to p_path, as
-- begin_upload did, with URLs that sign the headers above and a reservation
-- of the bytes. CM507 past the quota or the pending uploads' bound.
CREATE FUNCTION cloud.start_upload(p_store bigint, p_path text, p_size bigint, p_md5 text,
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
  signed jsonb;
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
  PERFORM cloud._reserve(store, coalesce(existing.size, 0), p_size);
  INSERT INTO cloud.objects(store_id, content_key, size, md5, target_path, part_md5s)
  VALUES (p_store, key, p_size, md5, target, parts);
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

-- The previous libraries' call: its URLs signed too little.
CREATE OR REPLACE FUNCTION cloud.begin_upload(p_store bigint, p_path text, p_size bigint,
                                              p_md5 text, p_part_md5s text[] DEFAULT NULL)
  RETURNS TABLE(content_key text, step text, part_number integer, method text, url text,
                headers jsonb, body text)
  LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, cloud AS $$
BEGIN
  PERFORM cloud._raise('CM426',
    'uploads need library 1.1.0 or later: this catalog signs upload URLs that only it sends '
    '(cloud.start_upload)');
END
$$;

-- The part steps of a multipart upload once the store answered its
-- UploadId, as before, each part also signing the headers above. The first
-- UploadId given is the upload's: another one is refused (CM409), so a
-- second multipart upload created with the same URL is never the file's and
-- the collector aborts it.
CREATE OR REPLACE FUNCTION cloud.upload_parts(p_store bigint, p_key text, p_upload_id text)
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
  IF obj.upload_id IS NOT NULL AND obj.upload_id <> p_upload_id THEN
    PERFORM cloud._raise('CM409', 'the upload has another multipart upload');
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
         cloud._presign('PUT', object, upload || jsonb_build_object('partNumber', n::text), h),
         cloud._sent_headers(h), NULL::text
    FROM unnest(obj.part_md5s) WITH ORDINALITY AS u(m, n),
         LATERAL (SELECT least(part_size, obj.size - (n - 1) * part_size) AS len) AS l,
         LATERAL (SELECT cloud._part_headers() || jsonb_build_object(
                    'content-md5', cloud._md5_base64(m), 'content-length', l.len::text) AS h) AS s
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

-- commit_upload asked again for an upload it committed answers the
-- revision: the commit it stands for happened.
ALTER FUNCTION cloud.commit_upload(bigint, text, text, jsonb) RENAME TO _commit_upload_once;
REVOKE EXECUTE ON FUNCTION cloud._commit_upload_once(bigint, text, text, jsonb) FROM cloud_desktop;

CREATE FUNCTION cloud.commit_upload(p_store bigint, p_key text, p_media_type text DEFAULT NULL,
                                    p_meta jsonb DEFAULT NULL)
  RETURNS bigint LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, cloud AS $$
BEGIN
  PERFORM cloud._member(p_store, true);
  IF EXISTS (SELECT 1 FROM cloud.objects o
              WHERE o.store_id = p_store AND o.content_key = p_key AND o.state = 'committed') THEN
    RETURN cloud._revision(p_store);
  END IF;
  RETURN cloud._commit_upload_once(p_store, p_key, p_media_type, p_meta);
END
$$;

-- Gives up a pending upload whose multipart upload could not be aborted.
CREATE FUNCTION cloud.abandon_upload(p_store bigint, p_key text) RETURNS void
  LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, cloud AS $$
BEGIN
  PERFORM cloud._member(p_store, true);
  PERFORM cloud._pending(p_store, p_key);
  UPDATE cloud.objects SET abandoned_at = now()
   WHERE store_id = p_store AND content_key = p_key;
END
$$;

-- The collector also takes abandoned uploads once no URL can reach them.
CREATE OR REPLACE FUNCTION cloud.gc_candidates(p_limit integer DEFAULT 1000)
  RETURNS TABLE(store_id bigint, content_key text, object_name text, upload_id text,
                reason text)
  LANGUAGE sql STABLE SET search_path = pg_catalog, cloud AS $$
  SELECT o.store_id, o.content_key, cloud._object_name(o.store_id, o.content_key), o.upload_id,
         CASE WHEN o.state = 'committed' THEN 'unreferenced'
              WHEN o.abandoned_at IS NOT NULL THEN 'abandoned upload'
              ELSE 'expired upload' END
    FROM cloud.objects o, cloud.settings s
   WHERE (o.state = 'committed' AND o.refs = 0
          AND o.released_at < now() - make_interval(secs => s.url_lifetime))
      OR (o.state = 'pending' AND o.created < now() - make_interval(secs => s.pending_ttl))
      OR (o.state = 'pending' AND o.abandoned_at < now() - make_interval(secs => s.url_lifetime))
   ORDER BY o.store_id, o.content_key LIMIT p_limit
$$;

CREATE OR REPLACE FUNCTION cloud.gc_claim(p_store bigint, p_key text)
  RETURNS TABLE(object_name text, upload_id text)
  LANGUAGE sql SET search_path = pg_catalog, cloud AS $$
  DELETE FROM cloud.objects o USING cloud.settings s
   WHERE o.store_id = p_store AND o.content_key = p_key
     AND ((o.state = 'committed' AND o.refs = 0
           AND o.released_at < now() - make_interval(secs => s.url_lifetime))
          OR (o.state = 'pending' AND o.created < now() - make_interval(secs => s.pending_ttl))
          OR (o.state = 'pending'
              AND o.abandoned_at < now() - make_interval(secs => s.url_lifetime)))
  RETURNING cloud._object_name(o.store_id, o.content_key), o.upload_id
$$;

-- A request a desktop sends to see that the bucket refuses what the
-- catalog never signs: a PUT of an empty object under a name no upload
-- uses, which the desktop sends with an unsigned server-side-encryption
-- header. The bucket's policy answers 403 (AccessDenied); a bucket without
-- it stores the empty object (the collector takes it).
CREATE FUNCTION cloud.probe_policy_url(p_store bigint) RETURNS text
  LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = pg_catalog, cloud AS $$
BEGIN
  PERFORM cloud._member(p_store, false);
  RETURN cloud._presign('PUT', cloud._object_name(p_store, 'probe-policy'), '{}',
                        jsonb_build_object('content-length', '0'), p_expires => 60);
END
$$;

-- Of the bucket's multipart uploads (names, upload ids and initiation times,
-- as a listing gives them), those no pending upload holds that began longer
-- ago than a URL lives: nothing will complete them, they may be aborted.
CREATE FUNCTION cloud.gc_unknown_uploads(p_names text[], p_upload_ids text[],
                                         p_initiated timestamptz[])
  RETURNS TABLE(object_name text, upload_id text)
  LANGUAGE sql STABLE SET search_path = pg_catalog, cloud AS $$
  SELECT l.name, l.upload_id
    FROM unnest(p_names, p_upload_ids, p_initiated) AS l(name, upload_id, initiated),
         cloud.settings s
   WHERE l.initiated < now() - make_interval(secs => s.url_lifetime)
     AND NOT EXISTS (SELECT 1 FROM cloud.objects o
                      WHERE o.state = 'pending' AND o.upload_id = l.upload_id
                        AND cloud._object_name(o.store_id, o.content_key) = l.name)
   ORDER BY l.name, l.upload_id
$$;

-- The bucket's settings, as requests the administrator sends (set-storage,
-- provision.sh): a policy that refuses, to every signer the owner's keys
-- included, a whole-object PUT with a copy source, a canned ACL other than
-- private, grants, server-side encryption or a metadata directive, and every
-- request that changes an object's ACL, tags, retention or legal hold; a
-- public-access block that voids public ACLs and public policies
-- (BlockPublicAcls stays off: radosgw 16 then refuses every PUT, the
-- signed private ACL among them); and a lifecycle rule that aborts
-- multipart uploads a day after no pending upload can still complete them.
CREATE FUNCTION cloud.admin_bucket_requests()
  RETURNS TABLE(what text, method text, url text, headers jsonb, body text)
  LANGUAGE plpgsql STABLE SET search_path = pg_catalog, cloud AS $$
DECLARE
  cfg cloud.s3_config;
  objects text;
  policy jsonb;
  docs text[][];
  doc text[];
BEGIN
  SELECT * INTO cfg FROM cloud.s3_config;
  IF NOT FOUND THEN
    PERFORM cloud._raise('CM503', 'object storage is not configured');
  END IF;
  objects := 'arn:aws:s3:::' || cfg.bucket || '/*';
  SELECT jsonb_build_object('Version', '2012-10-17', 'Statement',
           jsonb_agg(jsonb_build_object('Sid', 'deny-' || replace(k, 's3:x-amz-', ''),
             'Effect', 'Deny', 'Principal', '*', 'Action', jsonb_build_array('s3:PutObject'),
             'Resource', jsonb_build_array(objects),
             'Condition', jsonb_build_object('StringLike', jsonb_build_object(k, '?*'))
               || CASE WHEN k = 's3:x-amz-acl'
                       THEN jsonb_build_object('StringNotEquals', jsonb_build_object(k, 'private'))
                       ELSE '{}' END)
             ORDER BY n)
           || jsonb_build_array(jsonb_build_object('Sid', 'deny-object-settings',
             'Effect', 'Deny', 'Principal', '*', 'Resource', jsonb_build_array(objects),
             'Action', jsonb_build_array('s3:PutObjectAcl', 's3:PutObjectVersionAcl',
               's3:PutObjectTagging', 's3:PutObjectVersionTagging', 's3:DeleteObjectTagging',
               's3:PutObjectRetention', 's3:PutObjectLegalHold',
               's3:BypassGovernanceRetention'))))
    INTO policy
    FROM unnest(ARRAY['s3:x-amz-copy-source', 's3:x-amz-acl', 's3:x-amz-grant-read',
                      's3:x-amz-grant-write', 's3:x-amz-grant-read-acp',
                      's3:x-amz-grant-write-acp', 's3:x-amz-grant-full-control',
                      's3:x-amz-server-side-encryption', 's3:x-amz-metadata-directive'])
         WITH ORDINALITY AS c(k, n);
  docs := ARRAY[
    ARRAY['policy', policy::text],
    ARRAY['publicAccessBlock',
      '<PublicAccessBlockConfiguration xmlns="http://s3.amazonaws.com/doc/2006-03-01/">'
      '<BlockPublicAcls>false</BlockPublicAcls><IgnorePublicAcls>true</IgnorePublicAcls>'
      '<BlockPublicPolicy>true</BlockPublicPolicy><RestrictPublicBuckets>true</RestrictPublicBuckets>'
      '</PublicAccessBlockConfiguration>'],
    ARRAY['lifecycle',
      '<LifecycleConfiguration><Rule><ID>abort-incomplete-uploads</ID><Filter><Prefix></Prefix>'
      '</Filter><Status>Enabled</Status><AbortIncompleteMultipartUpload><DaysAfterInitiation>'
      || ((SELECT pending_ttl FROM cloud.settings) / 86400 + 2)::text
      || '</DaysAfterInitiation></AbortIncompleteMultipartUpload></Rule></LifecycleConfiguration>']];
  FOREACH doc SLICE 1 IN ARRAY docs LOOP
    what := doc[1];
    method := 'PUT';
    body := doc[2];
    headers := jsonb_build_object('Content-MD5',
      encode(cloud_crypto.digest(convert_to(body, 'UTF8'), 'md5'), 'base64'),
      'x-amz-content-sha256', cloud._sha256_hex(body));
    url := cloud._presign('PUT', '', jsonb_build_object(what, ''),
                          jsonb_build_object('content-md5', headers ->> 'Content-MD5'),
                          cloud._sha256_hex(body));
    RETURN NEXT;
  END LOOP;
END
$$;

CREATE FUNCTION cloud.admin_set_max_pending(p_max_pending integer) RETURNS void
  LANGUAGE sql SET search_path = pg_catalog, cloud AS $$
  UPDATE cloud.settings SET max_pending = p_max_pending
$$;

REVOKE EXECUTE ON FUNCTION
  cloud._create_headers(), cloud._part_headers(), cloud._sent_headers(jsonb),
  cloud._reserve(cloud.stores, bigint, bigint),
  cloud.gc_unknown_uploads(text[], text[], timestamptz[]),
  cloud.admin_set_max_pending(integer), cloud.admin_bucket_requests()
  FROM PUBLIC;
GRANT EXECUTE ON FUNCTION
  cloud.start_upload(bigint, text, bigint, text, text[]),
  cloud.commit_upload(bigint, text, text, jsonb),
  cloud.abandon_upload(bigint, text),
  cloud.probe_policy_url(bigint)
  TO cloud_desktop;
REVOKE EXECUTE ON FUNCTION
  cloud.start_upload(bigint, text, bigint, text, text[]),
  cloud.commit_upload(bigint, text, text, jsonb),
  cloud.probe_policy_url(bigint)
  FROM PUBLIC;
