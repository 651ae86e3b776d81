-- Internal steps of the catalog's functions. They run as the owner, inside
-- the transaction of the function that calls them, and nobody else may call
-- them.
--
-- Errors carry SQLSTATEs of class CM, named after the server code:
--   CM400 invalid path or request      CM401 not a member / no write access
--   CM404 no such item                 CM409 conflict
--   CM412 no such pending upload       CM422 invalid argument
--   CM500 publication times exhausted  CM503 object storage not configured
--   CM507 quota exceeded
SET ROLE cloud_owner;

CREATE FUNCTION cloud._raise(p_code text, p_message text) RETURNS void
  LANGUAGE plpgsql SET search_path = pg_catalog, cloud AS $$
BEGIN
  RAISE EXCEPTION USING ERRCODE = p_code, MESSAGE = p_message;
END
$$;

CREATE FUNCTION cloud._now() RETURNS bigint
  LANGUAGE sql STABLE SET search_path = pg_catalog, cloud AS $$
  SELECT extract(epoch FROM now())::bigint
$$;

-- A cloud path in its one normal form ('/a/b'), or NULL when it is not a
-- valid one: control characters, '\', '..', a leading '//', a drive form
-- ('C:') first, a component over 255 bytes or a path over 4096 bytes. The
-- root '/' only when p_allow_root.
CREATE FUNCTION cloud._normal_path(p_path text, p_allow_root boolean)
  RETURNS text LANGUAGE plpgsql IMMUTABLE
  SET search_path = pg_catalog, cloud AS $$
DECLARE
  parts text[] := '{}';
  part text;
  result text;
BEGIN
  IF p_path IS NULL OR octet_length(p_path) > 4096 OR p_path LIKE '//%'
     OR p_path ~ '[\x01-\x1f\x7f\\]' THEN
    RETURN NULL;
  END IF;
  FOREACH part IN ARRAY string_to_array(p_path, '/') LOOP
    CONTINUE WHEN part = '' OR part = '.';
    IF part = '..' OR octet_length(part) > 255
       OR (cardinality(parts) = 0 AND part ~ '^[A-Za-z]:') THEN
      RETURN NULL;
    END IF;
    parts := parts || part;
  END LOOP;
  IF cardinality(parts) = 0 THEN
    RETURN CASE WHEN p_allow_root THEN '/' END;
  END IF;
  result := '/' || array_to_string(parts, '/');
  RETURN CASE WHEN octet_length(result) <= 4096 THEN result END;
END
$$;

-- The normal form of p_path, or CM400.
CREATE FUNCTION cloud._path(p_path text, p_allow_root boolean DEFAULT false)
  RETURNS text LANGUAGE plpgsql IMMUTABLE
  SET search_path = pg_catalog, cloud AS $$
DECLARE
  result text := cloud._normal_path(p_path, p_allow_root);
BEGIN
  IF result IS NULL THEN
    PERFORM cloud._raise('CM400', 'invalid cloud path');
  END IF;
  RETURN result;
END
$$;

CREATE FUNCTION cloud._parent(p_path text) RETURNS text
  LANGUAGE sql IMMUTABLE SET search_path = pg_catalog, cloud AS $$
  SELECT CASE WHEN p_path = '/' OR strpos(substr(p_path, 2), '/') = 0 THEN '/'
              ELSE regexp_replace(p_path, '/[^/]*$', '') END
$$;

CREATE FUNCTION cloud._is_same_or_below(p_path text, p_folder text) RETURNS boolean
  LANGUAGE sql IMMUTABLE SET search_path = pg_catalog, cloud AS $$
  SELECT p_folder = '/' OR p_path = p_folder OR left(p_path, length(p_folder) + 1) = p_folder || '/'
$$;

-- Metadata pairs as given by a caller: NULL is none; anything but an array
-- of [string, string] arrays is CM422.
CREATE FUNCTION cloud._pairs(p_pairs jsonb) RETURNS jsonb
  LANGUAGE plpgsql IMMUTABLE SET search_path = pg_catalog, cloud AS $$
BEGIN
  IF p_pairs IS NULL OR p_pairs = 'null' THEN
    RETURN '[]';
  END IF;
  IF jsonb_typeof(p_pairs) <> 'array' OR EXISTS (
       SELECT 1 FROM jsonb_array_elements(p_pairs) AS e(pair)
        WHERE CASE WHEN jsonb_typeof(pair) <> 'array' THEN true
                   WHEN jsonb_array_length(pair) <> 2 THEN true
                   ELSE jsonb_typeof(pair -> 0) <> 'string'
                        OR jsonb_typeof(pair -> 1) <> 'string' END) THEN
    PERFORM cloud._raise('CM422', 'metadata must be a list of [key, value] strings');
  END IF;
  RETURN p_pairs;
END
$$;

-- Merges p_given into p_existing: a known key takes the new value in place,
-- a new key is appended; later duplicates in p_given win.
CREATE FUNCTION cloud._merge_pairs(p_existing jsonb, p_given jsonb) RETURNS jsonb
  LANGUAGE plpgsql IMMUTABLE SET search_path = pg_catalog, cloud AS $$
DECLARE
  result jsonb := p_existing;
  pair jsonb;
  found boolean;
BEGIN
  FOR pair IN SELECT e FROM jsonb_array_elements(p_given) AS g(e) LOOP
    found := false;
    FOR i IN 0 .. jsonb_array_length(result) - 1 LOOP
      IF result -> i ->> 0 = pair ->> 0 THEN
        result := jsonb_set(result, ARRAY[i::text], pair);
        found := true;
        EXIT;
      END IF;
    END LOOP;
    IF NOT found THEN
      result := result || jsonb_build_array(pair);
    END IF;
  END LOOP;
  RETURN result;
END
$$;

-- The value of the first pair with key p_key, or NULL.
CREATE FUNCTION cloud._value(p_pairs jsonb, p_key text) RETURNS text
  LANGUAGE sql IMMUTABLE SET search_path = pg_catalog, cloud AS $$
  SELECT e ->> 1 FROM jsonb_array_elements(p_pairs) WITH ORDINALITY AS a(e, n)
   WHERE e ->> 0 = p_key ORDER BY n LIMIT 1
$$;

-- The publication category of an "hx" list: its "category" value read as a
-- decimal integer (leading white space, a sign, trailing spaces), else 0.
CREATE FUNCTION cloud._category(p_text text) RETURNS integer
  LANGUAGE plpgsql IMMUTABLE SET search_path = pg_catalog, cloud AS $$
DECLARE
  digits text;
  value numeric;
BEGIN
  digits := substring(p_text FROM '^[ \t\n\v\f\r]*([+-]?[0-9]+) *$');
  IF digits IS NULL THEN
    RETURN 0;
  END IF;
  value := digits::numeric;
  RETURN CASE WHEN value BETWEEN -2147483648 AND 2147483647 THEN value::integer ELSE 0 END;
END
$$;

-- Checks that the caller is a member of the store (with write access when
-- p_write) and returns the store; a writer also takes the store's row lock,
-- so the writers of one store run one after another.
CREATE FUNCTION cloud._member(p_store bigint, p_write boolean) RETURNS cloud.stores
  LANGUAGE plpgsql SET search_path = pg_catalog, cloud AS $$
DECLARE
  writer boolean;
  store cloud.stores;
BEGIN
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

-- Checks that the caller may read the store's publications: a content role
-- serving the store, or a member.
CREATE FUNCTION cloud._reader(p_store bigint) RETURNS void
  LANGUAGE plpgsql SET search_path = pg_catalog, cloud AS $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM cloud.content_readers
                  WHERE store_id = p_store AND role_name = session_user)
     AND NOT EXISTS (SELECT 1 FROM cloud.store_members
                      WHERE store_id = p_store AND role_name = session_user) THEN
    PERFORM cloud._raise('CM401', 'no access to this store''s publications');
  END IF;
END
$$;

CREATE FUNCTION cloud._find(p_store bigint, p_path text) RETURNS cloud.items
  LANGUAGE sql STABLE SET search_path = pg_catalog, cloud AS $$
  SELECT * FROM cloud.items WHERE store_id = p_store AND path = p_path
$$;

-- The items below p_folder ('/' for all), parents before children, or
-- children before parents when p_deepest_first.
CREATE FUNCTION cloud._descendants(p_store bigint, p_folder text, p_deepest_first boolean)
  RETURNS SETOF cloud.items LANGUAGE sql STABLE
  SET search_path = pg_catalog, cloud AS $$
  SELECT * FROM cloud.items
   WHERE store_id = p_store
     AND (p_folder = '/' OR (path > p_folder || '/' AND path < p_folder || '0'))
   ORDER BY CASE WHEN p_deepest_first THEN NULL ELSE path END ASC,
            CASE WHEN p_deepest_first THEN path END DESC
$$;

-- Appends one change with the next revision. Taking the revision updates
-- the store's row: a second writer waits for this transaction, and a
-- rollback gives the revision back, so revisions have no gaps.
CREATE FUNCTION cloud._record_change(p_item cloud.items, p_kind integer)
  RETURNS bigint LANGUAGE plpgsql SET search_path = pg_catalog, cloud AS $$
DECLARE
  rev bigint;
  hash bytea := cloud_crypto.digest(convert_to(p_item.meta::text, 'UTF8'), 'sha256');
BEGIN
  UPDATE cloud.stores SET revision = revision + 1
   WHERE store_id = p_item.store_id RETURNING revision INTO rev;
  INSERT INTO cloud.meta_sets(store_id, meta_hash, pairs)
  VALUES (p_item.store_id, hash, p_item.meta) ON CONFLICT DO NOTHING;
  INSERT INTO cloud.changes(store_id, rev, path, kind, is_folder, size, md5, created,
                            modified, meta_hash, ap, has_name)
  VALUES (p_item.store_id, rev, p_item.path, p_kind, p_item.is_folder,
          CASE WHEN p_item.is_folder THEN 0 ELSE p_item.size END, p_item.md5,
          p_item.created, p_item.modified, hash, cloud._value(p_item.meta, 'AP'),
          cloud._value(p_item.meta, 'name') IS NOT NULL);
  RETURN rev;
END
$$;

CREATE FUNCTION cloud._insert_item(p_item cloud.items) RETURNS cloud.items
  LANGUAGE plpgsql SET search_path = pg_catalog, cloud AS $$
DECLARE
  row cloud.items;
BEGIN
  INSERT INTO cloud.items(store_id, path, is_folder, media_type, meta, size, md5,
                          content_key, created, modified)
  VALUES (p_item.store_id, p_item.path, p_item.is_folder, coalesce(p_item.media_type, ''),
          coalesce(p_item.meta, '[]'), coalesce(p_item.size, 0), coalesce(p_item.md5, ''),
          p_item.content_key, p_item.created, p_item.modified)
  RETURNING * INTO row;
  IF NOT row.is_folder THEN
    UPDATE cloud.stores SET used_bytes = used_bytes + row.size WHERE store_id = row.store_id;
  END IF;
  RETURN row;
END
$$;

-- Creates the missing ancestors of p_path as folders (CM409 where a file
-- stands in the way), each recorded as created.
CREATE FUNCTION cloud._ensure_parents(p_store bigint, p_path text, p_now bigint)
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
    row := cloud._insert_item(ROW(p_store, NULL, p, true, '', '[]', 0, '', NULL,
                                  p_now, p_now)::cloud.items);
    PERFORM cloud._record_change(row, 1);
  END LOOP;
END
$$;

CREATE FUNCTION cloud._add_ref(p_store bigint, p_key text) RETURNS void
  LANGUAGE sql SET search_path = pg_catalog, cloud AS $$
  UPDATE cloud.objects SET refs = refs + 1, released_at = NULL
   WHERE store_id = p_store AND content_key = p_key
$$;

-- Drops one reference; an object nobody references any more waits for the
-- collector from now on.
CREATE FUNCTION cloud._drop_ref(p_store bigint, p_key text) RETURNS void
  LANGUAGE sql SET search_path = pg_catalog, cloud AS $$
  UPDATE cloud.objects
     SET refs = refs - 1, released_at = CASE WHEN refs = 1 THEN now() END
   WHERE store_id = p_store AND content_key = p_key
$$;

-- Deletes an item (not its descendants), dropping its content reference.
CREATE FUNCTION cloud._delete_row(p_item cloud.items) RETURNS void
  LANGUAGE plpgsql SET search_path = pg_catalog, cloud AS $$
BEGIN
  DELETE FROM cloud.items WHERE store_id = p_item.store_id AND item_id = p_item.item_id;
  IF NOT p_item.is_folder THEN
    PERFORM cloud._drop_ref(p_item.store_id, p_item.content_key);
    UPDATE cloud.stores SET used_bytes = used_bytes - p_item.size
     WHERE store_id = p_item.store_id;
  END IF;
END
$$;

-- Rebuilds the item's publication from its "hx" and "thumbnailList" lists:
-- none without "hx" pairs; else published (kind 1) or republished (kind 2)
-- at a time later than every earlier publication of the store.
CREATE FUNCTION cloud._refresh_publication(p_store bigint, p_item bigint, p_now bigint)
  RETURNS void LANGUAGE plpgsql SET search_path = pg_catalog, cloud AS $$
DECLARE
  hx jsonb;
  existed boolean;
  ts bigint;
BEGIN
  SELECT pairs INTO hx FROM cloud.named_lists
   WHERE store_id = p_store AND item_id = p_item AND name = 'hx';
  IF hx IS NULL OR jsonb_array_length(hx) = 0 THEN
    DELETE FROM cloud.publications WHERE store_id = p_store AND item_id = p_item;
    RETURN;
  END IF;
  existed := EXISTS (SELECT 1 FROM cloud.publications
                      WHERE store_id = p_store AND item_id = p_item);
  SELECT greatest(p_now, pub_ts + 1) INTO ts FROM cloud.stores WHERE store_id = p_store;
  IF ts > 4294967295 THEN
    PERFORM cloud._raise('CM500', 'publication times of this store are exhausted');
  END IF;
  UPDATE cloud.stores SET pub_ts = ts WHERE store_id = p_store;
  INSERT INTO cloud.publications(store_id, item_id, category, ts, kind, ap, has_name, hx)
  VALUES (p_store, p_item, cloud._category(cloud._value(hx, 'category')), ts,
          CASE WHEN existed THEN 2 ELSE 1 END, cloud._value(hx, 'AP'),
          cloud._value(hx, 'name') IS NOT NULL, hx)
  ON CONFLICT (store_id, item_id) DO UPDATE
    SET category = excluded.category, ts = excluded.ts, kind = excluded.kind,
        ap = excluded.ap, has_name = excluded.has_name, hx = excluded.hx;
  DELETE FROM cloud.publication_thumbs WHERE store_id = p_store AND item_id = p_item;
  INSERT INTO cloud.publication_thumbs(store_id, item_id, pos, key, value)
  SELECT p_store, p_item, n - 1, e ->> 0, e ->> 1
    FROM cloud.named_lists l, jsonb_array_elements(l.pairs) WITH ORDINALITY AS a(e, n)
   WHERE l.store_id = p_store AND l.item_id = p_item AND l.name = 'thumbnailList';
END
$$;

-- Writes the named lists of p_lists ({"name": [[k, v], ...]}), each one
-- replacing the list of that name, and refreshes the publication when an
-- "hx" or "thumbnailList" list was among them.
CREATE FUNCTION cloud._apply_lists(p_store bigint, p_item bigint, p_lists jsonb, p_now bigint)
  RETURNS void LANGUAGE plpgsql SET search_path = pg_catalog, cloud AS $$
DECLARE
  list_name text;
  list_pairs jsonb;
  publication boolean := false;
BEGIN
  IF p_lists IS NULL OR p_lists = 'null' THEN
    RETURN;
  END IF;
  IF jsonb_typeof(p_lists) <> 'object' THEN
    PERFORM cloud._raise('CM422', 'named lists must be an object of lists of pairs');
  END IF;
  FOR list_name, list_pairs IN SELECT key, value FROM jsonb_each(p_lists) LOOP
    list_pairs := cloud._pairs(list_pairs);
    INSERT INTO cloud.named_lists(store_id, item_id, name, pairs)
    VALUES (p_store, p_item, list_name, list_pairs)
    ON CONFLICT (store_id, item_id, name) DO UPDATE SET pairs = excluded.pairs;
    publication := publication OR list_name IN ('hx', 'thumbnailList');
  END LOOP;
  IF publication THEN
    PERFORM cloud._refresh_publication(p_store, p_item, p_now);
  END IF;
END
$$;

-- Fails with CM507 when the store uses more than its quota.
CREATE FUNCTION cloud._check_quota(p_store bigint) RETURNS void
  LANGUAGE plpgsql SET search_path = pg_catalog, cloud AS $$
BEGIN
  IF EXISTS (SELECT 1 FROM cloud.stores WHERE store_id = p_store
                AND used_bytes > 0 AND used_bytes > quota_bytes) THEN
    PERFORM cloud._raise('CM507', 'storage quota exceeded');
  END IF;
END
$$;

-- The bucket's name of a content object.
CREATE FUNCTION cloud._object_name(p_store bigint, p_key text) RETURNS text
  LANGUAGE sql IMMUTABLE SET search_path = pg_catalog, cloud AS $$
  SELECT p_store::text || '/' || p_key
$$;
