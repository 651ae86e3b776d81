-- What desktops call on items and the feed. Each function that changes the
-- catalog is one transaction that checks membership, takes the store's row
-- lock, keeps used_bytes and the feed in step and checks the quota, and
-- returns the store's revision after the change.
--
-- Folder requests are JSON: [{"path": "/a/b", "media_type": "x" (optional),
-- "meta": [[key, value], ...], "lists": {"name": [[key, value], ...]}}, ...].
SET ROLE cloud_owner;

CREATE FUNCTION cloud._revision(p_store bigint) RETURNS bigint
  LANGUAGE sql STABLE SET search_path = pg_catalog, cloud AS $$
  SELECT revision FROM cloud.stores WHERE store_id = p_store
$$;

-- Gives an existing folder new pairs, media type (NULL keeps it) and named
-- lists, and records the update.
CREATE FUNCTION cloud._update_folder(p_row cloud.items, p_meta jsonb, p_media_type text,
                                     p_lists jsonb, p_now bigint)
  RETURNS void LANGUAGE plpgsql SET search_path = pg_catalog, cloud AS $$
DECLARE
  row cloud.items;
BEGIN
  UPDATE cloud.items
     SET meta = p_meta, media_type = coalesce(p_media_type, media_type), modified = p_now
   WHERE store_id = p_row.store_id AND item_id = p_row.item_id
  RETURNING * INTO row;
  PERFORM cloud._apply_lists(row.store_id, row.item_id, p_lists, p_now);
  PERFORM cloud._record_change(row, 2);
END
$$;

CREATE FUNCTION cloud._requests(p_requests jsonb) RETURNS SETOF jsonb
  LANGUAGE plpgsql IMMUTABLE SET search_path = pg_catalog, cloud AS $$
BEGIN
  IF jsonb_typeof(p_requests) IS DISTINCT FROM 'array' OR EXISTS (
       SELECT 1 FROM jsonb_array_elements(p_requests) AS r(e)
        WHERE jsonb_typeof(e) <> 'object'
           OR jsonb_typeof(coalesce(e -> 'media_type', 'null')) NOT IN ('string', 'null')) THEN
    PERFORM cloud._raise('CM422', 'folder requests must be a list of objects');
  END IF;
  RETURN QUERY SELECT e FROM jsonb_array_elements(p_requests) WITH ORDINALITY AS r(e, n) ORDER BY n;
END
$$;

-- Creates folders with their parents; an existing folder merges the given
-- pairs (a known key takes the new value in place, a new key is appended),
-- takes the named lists and the media type, and is left alone when the
-- request brings nothing new. CM409 where a file stands.
CREATE FUNCTION cloud.create_folders(p_store bigint, p_folders jsonb) RETURNS bigint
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

-- Updates existing folders (CM404 otherwise): merges the given pairs, or
-- replaces all pairs when p_replace.
CREATE FUNCTION cloud.update_folders(p_store bigint, p_folders jsonb, p_replace boolean)
  RETURNS bigint LANGUAGE plpgsql SECURITY DEFINER
  SET search_path = pg_catalog, cloud AS $$
DECLARE
  now bigint := cloud._now();
  req jsonb;
  row cloud.items;
BEGIN
  PERFORM cloud._member(p_store, true);
  FOR req IN SELECT * FROM cloud._requests(p_folders) LOOP
    row := cloud._find(p_store, cloud._path(req ->> 'path'));
    IF row.item_id IS NULL OR NOT row.is_folder THEN
      PERFORM cloud._raise('CM404', 'no such folder');
    END IF;
    PERFORM cloud._update_folder(
      row,
      cloud._merge_pairs(CASE WHEN p_replace THEN '[]' ELSE row.meta END,
                         cloud._pairs(req -> 'meta')),
      req ->> 'media_type', req -> 'lists', now);
  END LOOP;
  RETURN cloud._revision(p_store);
END
$$;

-- Deletes an item; a folder goes with everything below it, one deletion
-- recorded per item, children before their parents, the folder last.
CREATE FUNCTION cloud.delete_item(p_store bigint, p_path text) RETURNS bigint
  LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, cloud AS $$
DECLARE
  root cloud.items;
  child cloud.items;
BEGIN
  PERFORM cloud._member(p_store, true);
  root := cloud._find(p_store, cloud._path(p_path));
  IF root.item_id IS NULL THEN
    PERFORM cloud._raise('CM404', 'no such cloud item');
  END IF;
  IF root.is_folder THEN
    FOR child IN SELECT * FROM cloud._descendants(p_store, root.path, true) LOOP
      PERFORM cloud._record_change(child, 3);
      PERFORM cloud._delete_row(child);
    END LOOP;
  END IF;
  PERFORM cloud._record_change(root, 3);
  PERFORM cloud._delete_row(root);
  RETURN cloud._revision(p_store);
END
$$;

-- Copies a folder with everything below it. Files share their content
-- objects (reference-counted); named lists are not copied. A folder at the
-- target is kept; files there are replaced and merge the copied pairs.
CREATE FUNCTION cloud.copy_folder(p_store bigint, p_src text, p_dst text) RETURNS bigint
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
-- one (parents first). CM409 when the target exists.
CREATE FUNCTION cloud.move_item(p_store bigint, p_src text, p_dst text) RETURNS bigint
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

-- The item at p_path with its pairs and named lists; no row when there is
-- none (the root included).
CREATE FUNCTION cloud.query_item(p_store bigint, p_path text)
  RETURNS TABLE(path text, is_folder boolean, media_type text, size bigint, md5 text,
                created bigint, modified bigint, meta jsonb, lists jsonb)
  LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = pg_catalog, cloud AS $$
BEGIN
  PERFORM cloud._member(p_store, false);
  RETURN QUERY
  SELECT i.path::text, i.is_folder, i.media_type, i.size, i.md5, i.created, i.modified, i.meta,
         coalesce((SELECT jsonb_object_agg(l.name, l.pairs) FROM cloud.named_lists l
                    WHERE l.store_id = i.store_id AND l.item_id = i.item_id), '{}')
    FROM cloud.items i
   WHERE i.store_id = p_store AND i.path = cloud._path(p_path, true);
END
$$;

-- Bytes of the files below a folder ('/' for the whole store); CM404 when
-- p_path is not a folder.
CREATE FUNCTION cloud.folder_size(p_store bigint, p_path text) RETURNS bigint
  LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = pg_catalog, cloud AS $$
DECLARE
  store cloud.stores := cloud._member(p_store, false);
  folder text := cloud._path(p_path, true);
  row cloud.items;
BEGIN
  IF folder = '/' THEN
    RETURN store.used_bytes;
  END IF;
  row := cloud._find(p_store, folder);
  IF row.item_id IS NULL OR NOT row.is_folder THEN
    PERFORM cloud._raise('CM404', 'no such folder');
  END IF;
  RETURN (SELECT coalesce(sum(d.size), 0)::bigint
            FROM cloud._descendants(p_store, folder, false) AS d WHERE NOT d.is_folder);
END
$$;

CREATE FUNCTION cloud.used_bytes(p_store bigint) RETURNS bigint
  LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = pg_catalog, cloud AS $$
BEGIN
  RETURN (cloud._member(p_store, false)).used_bytes;
END
$$;

-- The stores the caller is a member of.
CREATE FUNCTION cloud.my_stores()
  RETURNS TABLE(store_id bigint, email text, can_write boolean)
  LANGUAGE sql STABLE SECURITY DEFINER SET search_path = pg_catalog, cloud AS $$
  SELECT s.store_id, s.email, m.can_write
    FROM cloud.store_members m JOIN cloud.stores s USING (store_id)
   WHERE m.role_name = session_user ORDER BY s.store_id
$$;

-- The account: email, quota, bytes used, expiry and server time (seconds,
-- 32 bits), and the links by type ({"0": url, ...}, types 0-7).
CREATE FUNCTION cloud.account_info(p_store bigint)
  RETURNS TABLE(email text, quota_bytes bigint, used_bytes bigint, expiration bigint,
                server_time bigint, links jsonb)
  LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = pg_catalog, cloud AS $$
DECLARE
  store cloud.stores := cloud._member(p_store, false);
BEGIN
  RETURN QUERY
  SELECT store.email, store.quota_bytes, store.used_bytes, store.expiration,
         least(greatest(cloud._now(), 0), 4294967295),
         coalesce((SELECT jsonb_object_agg(l.link_type::text, l.url) FROM cloud.store_links l
                    WHERE l.store_id = p_store), '{}');
END
$$;

-- The change feed: revisions run 1..latest_revision without gaps.
CREATE FUNCTION cloud.latest_revision(p_store bigint) RETURNS bigint
  LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = pg_catalog, cloud AS $$
BEGIN
  RETURN (cloud._member(p_store, false)).revision;
END
$$;

CREATE FUNCTION cloud.count_changes(p_store bigint, p_after bigint) RETURNS bigint
  LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = pg_catalog, cloud AS $$
BEGIN
  RETURN greatest(0, (cloud._member(p_store, false)).revision - greatest(p_after, 0));
END
$$;

CREATE FUNCTION cloud._check_page(p_page_idx integer, p_page_size integer) RETURNS bigint
  LANGUAGE plpgsql IMMUTABLE SET search_path = pg_catalog, cloud AS $$
BEGIN
  IF p_page_idx IS NULL OR p_page_size IS NULL OR p_page_idx < 1
     OR p_page_size NOT BETWEEN 1 AND 100000 THEN
    PERFORM cloud._raise('CM422', 'page index or size out of range');
  END IF;
  RETURN (p_page_idx::bigint - 1) * p_page_size;
END
$$;

-- Page p_page_idx (from 1) of p_page_size changes after revision p_after,
-- oldest first; optionally only those whose "AP" equals p_ap and/or that
-- carry a "name" key. Unfiltered pages start at a computed revision,
-- filtered ones walk their index.
CREATE FUNCTION cloud.change_page(p_store bigint, p_after bigint, p_page_idx integer,
                                  p_page_size integer, p_ap text DEFAULT NULL,
                                  p_need_name boolean DEFAULT false)
  RETURNS TABLE(rev bigint, path text, kind smallint, is_folder boolean, size bigint,
                md5 text, created bigint, modified bigint, meta jsonb)
  LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = pg_catalog, cloud AS $$
DECLARE
  skip bigint := cloud._check_page(p_page_idx, p_page_size);
  after bigint := greatest(coalesce(p_after, 0), 0);
BEGIN
  PERFORM cloud._member(p_store, false);
  IF p_ap IS NULL AND NOT coalesce(p_need_name, false) THEN
    RETURN QUERY
    SELECT c.rev, c.path::text, c.kind, c.is_folder, c.size, c.md5, c.created, c.modified, m.pairs
      FROM cloud.changes c JOIN cloud.meta_sets m USING (store_id, meta_hash)
     WHERE c.store_id = p_store AND c.rev > after + skip
     ORDER BY c.rev LIMIT p_page_size;
  ELSE
    RETURN QUERY
    SELECT c.rev, c.path::text, c.kind, c.is_folder, c.size, c.md5, c.created, c.modified, m.pairs
      FROM cloud.changes c JOIN cloud.meta_sets m USING (store_id, meta_hash)
     WHERE c.store_id = p_store AND c.rev > after
       AND (p_ap IS NULL OR c.ap = p_ap) AND (NOT p_need_name OR c.has_name)
     ORDER BY c.rev LIMIT p_page_size OFFSET skip;
  END IF;
END
$$;

GRANT EXECUTE ON FUNCTION
  cloud.create_folders(bigint, jsonb), cloud.update_folders(bigint, jsonb, boolean),
  cloud.delete_item(bigint, text), cloud.copy_folder(bigint, text, text),
  cloud.move_item(bigint, text, text), cloud.query_item(bigint, text),
  cloud.folder_size(bigint, text), cloud.used_bytes(bigint), cloud.my_stores(),
  cloud.account_info(bigint), cloud.latest_revision(bigint),
  cloud.count_changes(bigint, bigint),
  cloud.change_page(bigint, bigint, integer, integer, text, boolean)
  TO cloud_desktop;
