-- The rules for the name of a new item, as the local store has them
-- (cloudmgr/backend/CloudName.h), so that two items never look the same:
--   * a name holding a character that turns the direction of the text
--     around it (U+202A-202E, U+2066-2069) or one that is not seen
--     (U+200B-200D, U+2060, U+FEFF) is refused with CM400;
--   * a name whose composed (NFC) or decomposed (NFD) form is a sibling's
--     name is a conflict, CM409, as the sibling's very name would be.
-- They hold for a new folder or file, the folders made on the way to it, and
-- a move or copy that gives an item another name. Items made before keep
-- their names: they are read, deleted, copied and moved (under their names)
-- as before.
--
-- normalize() works in a UTF8 database only; the catalog keeps names in
-- UTF-8, so any other encoding is refused here.
DO $$
BEGIN
  IF getdatabaseencoding() <> 'UTF8' THEN
    RAISE EXCEPTION 'the catalog needs a database in UTF8, not %', getdatabaseencoding()
      USING HINT = 'create it with ENCODING ''UTF8'' and migrate it anew';
  END IF;
END
$$;

SET ROLE cloud_owner;

-- The last component of a cloud path ('/a/b' -> 'b').
CREATE FUNCTION cloud._name(p_path text) RETURNS text
  LANGUAGE sql IMMUTABLE SET search_path = pg_catalog, cloud AS $$
  SELECT regexp_replace(p_path, '^.*/', '')
$$;

-- Checks the name of a new item at p_path (a normal path, not the root)
-- against the rules above. ASCII names pass at once.
CREATE FUNCTION cloud._check_new_name(p_store bigint, p_path text) RETURNS void
  LANGUAGE plpgsql STABLE SET search_path = pg_catalog, cloud AS $$
DECLARE
  name text := cloud._name(p_path);
  parent text := cloud._parent(p_path);
  spelling text;
BEGIN
  IF octet_length(name) = length(name) THEN
    RETURN;
  END IF;
  IF name ~ '[\u202a-\u202e\u2066-\u2069\u200b-\u200d\u2060\ufeff]' THEN
    PERFORM cloud._raise('CM400', 'a new name holds an invisible or direction mark');
  END IF;
  FOREACH spelling IN ARRAY ARRAY[normalize(name, NFC), normalize(name, NFD)] LOOP
    CONTINUE WHEN spelling = name COLLATE "C";
    IF (cloud._find(p_store, CASE WHEN parent = '/' THEN '' ELSE parent END || '/' || spelling))
       .item_id IS NOT NULL THEN
      PERFORM cloud._raise('CM409', 'a sibling has the same name spelled otherwise');
    END IF;
  END LOOP;
END
$$;

-- Creates the missing ancestors of p_path as folders (CM409 where a file
-- stands in the way), each recorded as created; each new one's name obeys
-- the rules.
CREATE OR REPLACE FUNCTION cloud._ensure_parents(p_store bigint, p_path text, p_now bigint)
  RETURNS void LANGUAGE plpgsql SET search_path = pg_catalog, cloud AS $$
DECLARE
  ancestors text[] := '{}';
  p text := cloud._parent(p_path);
  row cloud.items;
BEGIN
  WHILE p <> '/' LOOP
    ancestors := p || ancestors;
    p := cloud._parent(p);
  END LOOP;
  FOREACH p IN ARRAY ancestors LOOP
    row := cloud._find(p_store, p);
    IF row.item_id IS NOT NULL THEN
      IF NOT row.is_folder THEN
        PERFORM cloud._raise('CM409', 'a file stands where a folder is needed');
      END IF;
      CONTINUE;
    END IF;
    PERFORM cloud._check_new_name(p_store, p);
    row := cloud._insert_item(ROW(p_store, NULL, p, true, '', '[]', 0, '', NULL,
                                  p_now, p_now)::cloud.items);
    PERFORM cloud._record_change(row, 1);
  END LOOP;
END
$$;

-- Creates folders with their parents; an existing folder merges the given
-- pairs (a known key takes the new value in place, a new key is appended),
-- takes the named lists and the media type, and is left alone when the
-- request brings nothing new. CM409 where a file stands; a new folder's
-- name obeys the rules.
CREATE OR REPLACE FUNCTION cloud.create_folders(p_store bigint, p_folders jsonb) RETURNS bigint
  LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, cloud AS $$
DECLARE
  now bigint := cloud._now();
  req jsonb;
  folder text;
  media_type text;
  meta jsonb;
  row cloud.items;
BEGIN
  PERFORM cloud._member(p_store, true);
  FOR req IN SELECT * FROM cloud._requests(p_folders) LOOP
    folder := cloud._path(req ->> 'path');
    media_type := req ->> 'media_type';
    meta := cloud._pairs(req -> 'meta');
    PERFORM cloud._ensure_parents(p_store, folder, now);
    row := cloud._find(p_store, folder);
    IF row.item_id IS NULL THEN
      PERFORM cloud._check_new_name(p_store, folder);
      row := cloud._insert_item(ROW(p_store, NULL, folder, true, coalesce(media_type, ''),
                                    cloud._merge_pairs('[]', meta), 0, '', NULL, now, now)::cloud.items);
      PERFORM cloud._apply_lists(p_store, row.item_id, req -> 'lists', now);
      PERFORM cloud._record_change(row, 1);
      CONTINUE;
    END IF;
    IF NOT row.is_folder THEN
      PERFORM cloud._raise('CM409', 'a file stands where a folder is asked');
    END IF;
    CONTINUE WHEN jsonb_array_length(meta) = 0
              AND coalesce(req -> 'lists', '{}') IN ('{}', 'null')
              AND (media_type IS NULL OR media_type = row.media_type);
    PERFORM cloud._update_folder(row, cloud._merge_pairs(row.meta, meta), media_type,
                                 req -> 'lists', now);
  END LOOP;
  RETURN cloud._revision(p_store);
END
$$;

-- Copies a folder with everything below it. Files share their content
-- objects (reference-counted); named lists are not copied. A folder at the
-- target is kept; files there are replaced and merge the copied pairs. A new
-- target folder named otherwise than the source obeys the name rules; the
-- items below keep their names.
CREATE OR REPLACE FUNCTION cloud.copy_folder(p_store bigint, p_src text, p_dst text) RETURNS bigint
  LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, cloud AS $$
DECLARE
  now bigint := cloud._now();
  src text := cloud._path(p_src);
  dst text := cloud._path(p_dst);
  source cloud.items;
  target cloud.items;
  child cloud.items;
  existing cloud.items;
  copy cloud.items;
BEGIN
  PERFORM cloud._member(p_store, true);
  source := cloud._find(p_store, src);
  IF source.item_id IS NULL OR NOT source.is_folder THEN
    PERFORM cloud._raise('CM404', 'no such folder');
  END IF;
  IF cloud._is_same_or_below(dst, src) THEN
    PERFORM cloud._raise('CM400', 'a folder cannot be copied into itself');
  END IF;
  PERFORM cloud._ensure_parents(p_store, dst, now);
  target := cloud._find(p_store, dst);
  IF target.item_id IS NOT NULL AND NOT target.is_folder THEN
    PERFORM cloud._raise('CM409', 'a file stands at the copy target');
  END IF;
  IF target.item_id IS NULL THEN
    IF cloud._name(dst) <> cloud._name(src) COLLATE "C" THEN
      PERFORM cloud._check_new_name(p_store, dst);
    END IF;
    target := cloud._insert_item(ROW(p_store, NULL, dst, true, source.media_type, source.meta,
                                     0, '', NULL, now, now)::cloud.items);
    PERFORM cloud._record_change(target, 1);
  END IF;
  FOR child IN SELECT * FROM cloud._descendants(p_store, src, false) LOOP
    copy := child;
    copy.path := dst || substr(child.path, length(src) + 1);
    copy.created := now;
    copy.modified := now;
    existing := cloud._find(p_store, copy.path);
    IF child.is_folder THEN
      IF existing.item_id IS NOT NULL AND NOT existing.is_folder THEN
        PERFORM cloud._raise('CM409', 'a file blocks the copy');
      END IF;
      CONTINUE WHEN existing.item_id IS NOT NULL;
      PERFORM cloud._record_change(cloud._insert_item(copy), 1);
      CONTINUE;
    END IF;
    IF existing.item_id IS NOT NULL AND existing.is_folder THEN
      PERFORM cloud._raise('CM409', 'a folder blocks the copy');
    END IF;
    PERFORM cloud._add_ref(p_store, child.content_key);
    IF existing.item_id IS NULL THEN
      PERFORM cloud._record_change(cloud._insert_item(copy), 1);
      CONTINUE;
    END IF;
    PERFORM cloud._drop_ref(p_store, existing.content_key);
    UPDATE cloud.stores SET used_bytes = used_bytes + child.size - existing.size
     WHERE store_id = p_store;
    UPDATE cloud.items
       SET media_type = child.media_type, size = child.size, md5 = child.md5,
           content_key = child.content_key, modified = now,
           meta = cloud._merge_pairs(existing.meta, child.meta)
     WHERE store_id = p_store AND item_id = existing.item_id
    RETURNING * INTO copy;
    PERFORM cloud._record_change(copy, 2);
  END LOOP;
  PERFORM cloud._check_quota(p_store);
  RETURN cloud._revision(p_store);
END
$$;

-- Moves or renames an item with everything below it: each item is recorded
-- as deleted at its old path (children first), then as created at its new
-- one (parents first). CM409 when the target exists. An item moved under
-- its own name keeps it; another name obeys the rules.
CREATE OR REPLACE FUNCTION cloud.move_item(p_store bigint, p_src text, p_dst text) RETURNS bigint
  LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, cloud AS $$
DECLARE
  now bigint := cloud._now();
  src text := cloud._path(p_src);
  dst text := cloud._path(p_dst);
  root cloud.items;
  rows cloud.items[];
  row cloud.items;
BEGIN
  PERFORM cloud._member(p_store, true);
  root := cloud._find(p_store, src);
  IF root.item_id IS NULL THEN
    PERFORM cloud._raise('CM404', 'no such cloud item');
  END IF;
  IF dst = src THEN
    RETURN cloud._revision(p_store);
  END IF;
  IF root.is_folder AND cloud._is_same_or_below(dst, src) THEN
    PERFORM cloud._raise('CM400', 'a folder cannot be moved into itself');
  END IF;
  IF (cloud._find(p_store, dst)).item_id IS NOT NULL THEN
    PERFORM cloud._raise('CM409', 'the move target exists');
  END IF;
  PERFORM cloud._ensure_parents(p_store, dst, now);
  IF cloud._name(dst) <> cloud._name(src) COLLATE "C" THEN
    PERFORM cloud._check_new_name(p_store, dst);
  END IF;
  rows := ARRAY[root];
  IF root.is_folder THEN
    rows := rows || ARRAY(SELECT d FROM cloud._descendants(p_store, src, false) AS d);
  END IF;
  FOR i IN REVERSE cardinality(rows) .. 1 LOOP
    PERFORM cloud._record_change(rows[i], 3);
  END LOOP;
  FOREACH row IN ARRAY rows LOOP
    UPDATE cloud.items SET path = dst || substr(row.path, length(src) + 1), modified = now
     WHERE store_id = p_store AND item_id = row.item_id
    RETURNING * INTO row;
    PERFORM cloud._record_change(row, 1);
  END LOOP;
  RETURN cloud._revision(p_store);
END
$$;

-- Starts an upload as 0012 made it; a new file's name and the names of the
-- folders it would make are checked before any byte goes up (commit checks
-- them again: a sibling may come meanwhile).
CREATE OR REPLACE FUNCTION cloud.start_upload(p_store bigint, p_path text, p_size bigint,
                                              p_md5 text, p_part_md5s text[] DEFAULT NULL)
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

-- Makes a stored upload the content of its file, creating the parents, as
-- 0006 made it (commit_upload, which 0012 renamed and calls once per
-- upload); a new file's name obeys the rules.
CREATE OR REPLACE FUNCTION cloud._commit_upload_once(p_store bigint, p_key text,
                                                     p_media_type text DEFAULT NULL,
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
  IF existing.item_id IS NULL THEN
    PERFORM cloud._check_new_name(p_store, obj.target_path);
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

-- CREATE OR REPLACE keeps each function's grants; the new helpers are the
-- owner's alone.
REVOKE EXECUTE ON FUNCTION cloud._name(text), cloud._check_new_name(bigint, text) FROM PUBLIC;
