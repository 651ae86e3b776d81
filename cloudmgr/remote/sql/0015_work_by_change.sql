-- Catalog work proportional to what changes, not to the size of the store:
--   * deleting, copying and moving a tree records its changes, drops and
--     adds its content references and moves the store's counters in a few
--     set statements (references counted per object in one grouped
--     statement), where each item took its own round of statements and
--     updated the store's row several times;
--   * the bytes pending uploads reserve and their number are counters of
--     the store's row, kept by triggers on cloud.objects in the same
--     transaction as every change of an upload, so an upload's quota check
--     reads one row; an upload past its time stops reserving the first time
--     a check of its store meets it;
--   * filtered change pages and publication pages may start after a
--     position the caller read last (a revision, a publication time), so a
--     deep page costs what the first one does;
--   * verify_counts counts every object's references in one grouped pass.
SET ROLE cloud_owner;

-- Records one change per item of p_items, in order, kinds from p_kinds,
-- with the next revisions; the store's row is updated once. Returns the
-- store's revision after them.
CREATE FUNCTION cloud._record_changes(p_store bigint, p_items cloud.items[],
                                      p_kinds smallint[])
  RETURNS bigint LANGUAGE plpgsql SET search_path = pg_catalog, cloud AS $$
DECLARE
  n integer := coalesce(cardinality(p_items), 0);
  base bigint;
  bare_hash bytea := cloud_crypto.digest(convert_to('[]', 'UTF8'), 'sha256');
BEGIN
  IF n = 0 THEN
    RETURN cloud._revision(p_store);
  END IF;
  UPDATE cloud.stores SET revision = revision + n
   WHERE store_id = p_store RETURNING revision - n INTO base;
  WITH c AS MATERIALIZED (
         SELECT u.*, u.meta = '[]' AS bare,
                CASE WHEN u.meta = '[]' THEN bare_hash
                     ELSE cloud_crypto.digest(convert_to(u.meta::text, 'UTF8'), 'sha256') END AS hash
           FROM ROWS FROM (unnest(p_items), unnest(p_kinds))
                WITH ORDINALITY AS u(store_id, item_id, path, is_folder, media_type, meta, size,
                                     md5, content_key, created, modified, kind, n)),
       sets AS (
         INSERT INTO cloud.meta_sets(store_id, meta_hash, pairs)
         SELECT DISTINCT ON (c.hash) p_store, c.hash, c.meta FROM c
         ON CONFLICT DO NOTHING)
  INSERT INTO cloud.changes(store_id, rev, path, kind, is_folder, size, md5, created,
                            modified, meta_hash, ap, has_name)
  SELECT p_store, base + c.n, c.path, c.kind, c.is_folder,
         CASE WHEN c.is_folder THEN 0 ELSE c.size END, c.md5, c.created, c.modified, c.hash,
         CASE WHEN NOT c.bare THEN cloud._value(c.meta, 'AP') END,
         NOT c.bare AND cloud._value(c.meta, 'name') IS NOT NULL
    FROM c ORDER BY c.n;
  RETURN base + n;
END
$$;

-- One change, as before: the set form with one item.
CREATE OR REPLACE FUNCTION cloud._record_change(p_item cloud.items, p_kind integer)
  RETURNS bigint LANGUAGE plpgsql SET search_path = pg_catalog, cloud AS $$
BEGIN
  RETURN cloud._record_changes(p_item.store_id, ARRAY[p_item], ARRAY[p_kind::smallint]);
END
$$;

-- Deletes the items of p_items (not their descendants): one statement for
-- the rows, one for the content references they held (counted per object),
-- one for the store's bytes.
CREATE FUNCTION cloud._delete_rows(p_store bigint, p_items cloud.items[])
  RETURNS void LANGUAGE plpgsql SET search_path = pg_catalog, cloud AS $$
BEGIN
  DELETE FROM cloud.items
   WHERE store_id = p_store AND item_id = ANY (ARRAY(SELECT u.item_id FROM unnest(p_items) u));
  UPDATE cloud.objects o
     SET refs = o.refs - g.n, released_at = CASE WHEN o.refs = g.n THEN now() END
    FROM (SELECT u.content_key, count(*)::integer AS n FROM unnest(p_items) u
           WHERE NOT u.is_folder GROUP BY u.content_key) AS g
   WHERE o.store_id = p_store AND o.content_key = g.content_key
     AND o.content_key = ANY (ARRAY(SELECT u.content_key FROM unnest(p_items) u));
  UPDATE cloud.stores
     SET used_bytes = used_bytes - (SELECT coalesce(sum(u.size), 0) FROM unnest(p_items) u
                                     WHERE NOT u.is_folder)
   WHERE store_id = p_store;
END
$$;

CREATE OR REPLACE FUNCTION cloud._delete_row(p_item cloud.items) RETURNS void
  LANGUAGE plpgsql SET search_path = pg_catalog, cloud AS $$
BEGIN
  PERFORM cloud._delete_rows(p_item.store_id, ARRAY[p_item]);
END
$$;

-- Deletes an item; a folder goes with everything below it, one deletion
-- recorded per item, children before their parents, the folder last.
CREATE OR REPLACE FUNCTION cloud.delete_item(p_store bigint, p_path text) RETURNS bigint
  LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, cloud AS $$
DECLARE
  root cloud.items;
  doomed cloud.items[] := '{}';
BEGIN
  PERFORM cloud._member(p_store, true);
  root := cloud._find(p_store, cloud._path(p_path));
  IF root.item_id IS NULL THEN
    PERFORM cloud._raise('CM404', 'no such cloud item');
  END IF;
  IF root.is_folder THEN
    doomed := ARRAY(SELECT d FROM cloud._descendants(p_store, root.path, true) AS d);
  END IF;
  doomed := doomed || root;
  PERFORM cloud._record_changes(p_store, doomed,
                                array_fill(3::smallint, ARRAY[cardinality(doomed)]));
  PERFORM cloud._delete_rows(p_store, doomed);
  RETURN cloud._revision(p_store);
END
$$;

-- An item below the copied folder with the item at its copy's path (NULL
-- fields when there is none).
CREATE TYPE cloud.copy_step AS (child cloud.items, existing cloud.items);

-- Copies a folder with everything below it, as before: files share their
-- content objects (reference-counted), named lists are not copied, a
-- folder at the target is kept, files there are replaced and merge the
-- copied pairs; changes are recorded in the order of the source's paths. A
-- new target folder named otherwise than the source obeys the name rules.
-- The items below are paired with what stands at their copies' paths in
-- one pass over the two subtrees, then inserted, replaced, referenced and
-- recorded in one statement each.
CREATE OR REPLACE FUNCTION cloud.copy_folder(p_store bigint, p_src text, p_dst text) RETURNS bigint
  LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, cloud AS $$
DECLARE
  now bigint := cloud._now();
  src text := cloud._path(p_src);
  dst text := cloud._path(p_dst);
  source cloud.items;
  target cloud.items;
  steps cloud.copy_step[];
  clash cloud.items;
  copies cloud.items[];
  kinds smallint[];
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
  -- Each item below src with what stands at its copy's path: the two
  -- subtrees grouped by the path below their roots (a grouping, where a
  -- join could be planned as one loop inside the other).
  SELECT array_agg(ROW(g.c, g.e)::cloud.copy_step ORDER BY (g.c).path) INTO steps
    FROM (SELECT (array_agg(u.i) FILTER (WHERE u.source))[1] AS c,
                 (array_agg(u.i) FILTER (WHERE NOT u.source))[1] AS e
            FROM (SELECT true, i, substr(i.path, length(src) + 1) FROM cloud.items i
                   WHERE i.store_id = p_store AND i.path > src || '/' AND i.path < src || '0'
                  UNION ALL
                  SELECT false, i, substr(i.path, length(dst) + 1) FROM cloud.items i
                   WHERE i.store_id = p_store AND i.path > dst || '/' AND i.path < dst || '0')
                 AS u(source, i, rest)
           GROUP BY u.rest) AS g
   WHERE (g.c).item_id IS NOT NULL;
  -- What the item-by-item copy met first stops it.
  SELECT (x.child).* INTO clash FROM unnest(steps) x
   WHERE (x.existing).is_folder <> (x.child).is_folder ORDER BY (x.child).path LIMIT 1;
  IF clash.item_id IS NOT NULL THEN
    PERFORM cloud._raise('CM409', CASE WHEN clash.is_folder THEN 'a file blocks the copy'
                                       ELSE 'a folder blocks the copy' END);
  END IF;
  WITH made AS (
         INSERT INTO cloud.items(store_id, path, is_folder, media_type, meta, size, md5,
                                 content_key, created, modified)
         SELECT p_store, dst || substr((x.child).path, length(src) + 1), (x.child).is_folder,
                (x.child).media_type, (x.child).meta, (x.child).size, (x.child).md5,
                (x.child).content_key, now, now
           FROM unnest(steps) x WHERE (x.existing).item_id IS NULL ORDER BY (x.child).path
         RETURNING *),
       replaced AS (
         UPDATE cloud.items i
            SET media_type = (x.child).media_type, size = (x.child).size, md5 = (x.child).md5,
                content_key = (x.child).content_key, modified = now,
                meta = cloud._merge_pairs(i.meta, (x.child).meta)
           FROM unnest(steps) x
          WHERE (x.existing).item_id IS NOT NULL AND NOT (x.child).is_folder
            AND i.store_id = p_store AND i.item_id = (x.existing).item_id
            AND i.item_id = ANY (ARRAY(SELECT (y.existing).item_id FROM unnest(steps) y
                                        WHERE (y.existing).item_id IS NOT NULL))
         RETURNING i.*),
       recorded AS (
         SELECT ROW(m.*)::cloud.items AS item, 1::smallint AS kind FROM made m
         UNION ALL
         SELECT ROW(r.*)::cloud.items, 2::smallint FROM replaced r)
  SELECT array_agg(item ORDER BY (item).path), array_agg(kind ORDER BY (item).path)
    INTO copies, kinds FROM recorded;
  -- Each copied file references its content, each replaced one drops its
  -- own: one net count per object. (The = ANY keeps the scan of objects to
  -- the keys at hand whatever the planner's statistics say; the same below.)
  UPDATE cloud.objects o
     SET refs = o.refs + d.n, released_at = CASE WHEN o.refs + d.n = 0 THEN now() END
    FROM (SELECT r.key, sum(r.n)::integer AS n
            FROM (SELECT (x.child).content_key AS key, 1 AS n FROM unnest(steps) x
                   WHERE NOT (x.child).is_folder
                  UNION ALL
                  SELECT (x.existing).content_key, -1 FROM unnest(steps) x
                   WHERE NOT (x.child).is_folder AND (x.existing).item_id IS NOT NULL) AS r
           GROUP BY r.key HAVING sum(r.n) <> 0) AS d
   WHERE o.store_id = p_store AND o.content_key = d.key
     AND o.content_key = ANY (ARRAY(SELECT (y.child).content_key FROM unnest(steps) y
                                    UNION
                                    SELECT (y.existing).content_key FROM unnest(steps) y));
  UPDATE cloud.stores
     SET used_bytes = used_bytes
           + (SELECT coalesce(sum((x.child).size - coalesce((x.existing).size, 0)), 0)
                FROM unnest(steps) x WHERE NOT (x.child).is_folder)
   WHERE store_id = p_store;
  PERFORM cloud._record_changes(p_store, copies, kinds);
  PERFORM cloud._check_quota(p_store);
  RETURN cloud._revision(p_store);
END
$$;

-- Moves or renames an item with everything below it, as before: each item
-- recorded as deleted at its old path (children first), then as created at
-- its new one (parents first), in one statement each; the paths change in
-- one statement.
CREATE OR REPLACE FUNCTION cloud.move_item(p_store bigint, p_src text, p_dst text) RETURNS bigint
  LANGUAGE plpgsql SECURITY DEFINER SET search_path = pg_catalog, cloud AS $$
DECLARE
  now bigint := cloud._now();
  src text := cloud._path(p_src);
  dst text := cloud._path(p_dst);
  root cloud.items;
  rows cloud.items[];
  n integer;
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
  n := cardinality(rows);
  PERFORM cloud._record_changes(p_store, ARRAY(SELECT rows[i] FROM generate_series(n, 1, -1) i),
                                array_fill(3::smallint, ARRAY[n]));
  WITH moved AS (
         UPDATE cloud.items i SET path = dst || substr(i.path, length(src) + 1), modified = now
          WHERE i.store_id = p_store
            AND i.item_id = ANY (ARRAY(SELECT u.item_id FROM unnest(rows) u))
         RETURNING i.*)
  SELECT array_agg(ROW(m.*)::cloud.items ORDER BY m.path) INTO rows FROM moved m;
  PERFORM cloud._record_changes(p_store, rows, array_fill(1::smallint, ARRAY[n]));
  RETURN cloud._revision(p_store);
END
$$;

-- Pending uploads' reservations as counters of the store. An object
-- reserves (objects.reserved) while it is a pending upload, not abandoned
-- and, as far as the last check of its store saw, not past its time: new
-- rows reserve, a commit or an abandon ends it (the trigger below clears
-- the flag), and so do the checks that meet an upload past its time.
ALTER TABLE cloud.stores
  ADD COLUMN reserved_bytes bigint NOT NULL DEFAULT 0,
  ADD COLUMN pending_uploads integer NOT NULL DEFAULT 0;
ALTER TABLE cloud.objects ADD COLUMN reserved boolean NOT NULL DEFAULT true;
UPDATE cloud.objects o SET reserved = (o.state = 'pending' AND o.abandoned_at IS NULL
                                       AND o.created >= now() - make_interval(secs => s.pending_ttl))
  FROM cloud.settings s;
ALTER TABLE cloud.objects ADD CONSTRAINT objects_reserve_while_pending
  CHECK (NOT reserved OR (state = 'pending' AND abandoned_at IS NULL));
CREATE INDEX objects_reserving ON cloud.objects(store_id, created) WHERE reserved;
-- Counted once here, kept by the triggers from now on.
UPDATE cloud.stores s SET reserved_bytes = r.bytes, pending_uploads = r.uploads
  FROM (SELECT o.store_id, sum(o.size)::bigint AS bytes, count(*)::integer AS uploads
          FROM cloud.objects o WHERE o.reserved GROUP BY o.store_id) AS r
 WHERE s.store_id = r.store_id;

CREATE FUNCTION cloud._end_reservation() RETURNS trigger
  LANGUAGE plpgsql SET search_path = pg_catalog, cloud AS $$
BEGIN
  NEW.reserved := false;
  RETURN NEW;
END
$$;

CREATE FUNCTION cloud._count_reservation() RETURNS trigger
  LANGUAGE plpgsql SET search_path = pg_catalog, cloud AS $$
DECLARE
  bytes bigint := 0;
  uploads integer := 0;
  store bigint;
BEGIN
  IF TG_OP IN ('UPDATE', 'DELETE') AND OLD.reserved THEN
    bytes := bytes - OLD.size;
    uploads := uploads - 1;
    store := OLD.store_id;
  END IF;
  IF TG_OP IN ('UPDATE', 'INSERT') AND NEW.reserved THEN
    bytes := bytes + NEW.size;
    uploads := uploads + 1;
    store := NEW.store_id;
  END IF;
  UPDATE cloud.stores
     SET reserved_bytes = reserved_bytes + bytes, pending_uploads = pending_uploads + uploads
   WHERE store_id = store;
  RETURN NULL;
END
$$;

-- The conditions keep the triggers off the rows of committed objects
-- (reference counts change often, in bulk).
CREATE TRIGGER objects_reserve_while_pending BEFORE INSERT OR UPDATE ON cloud.objects
  FOR EACH ROW WHEN (NEW.reserved AND (NEW.state <> 'pending' OR NEW.abandoned_at IS NOT NULL))
  EXECUTE FUNCTION cloud._end_reservation();
CREATE TRIGGER objects_reservation_made AFTER INSERT ON cloud.objects
  FOR EACH ROW WHEN (NEW.reserved) EXECUTE FUNCTION cloud._count_reservation();
CREATE TRIGGER objects_reservation_changed AFTER UPDATE ON cloud.objects
  FOR EACH ROW WHEN (OLD.reserved OR NEW.reserved) EXECUTE FUNCTION cloud._count_reservation();
CREATE TRIGGER objects_reservation_gone AFTER DELETE ON cloud.objects
  FOR EACH ROW WHEN (OLD.reserved) EXECUTE FUNCTION cloud._count_reservation();

-- The uploads of the store that passed their time since the last check
-- stop reserving (each once); returns the store's row after.
CREATE FUNCTION cloud._live_reservations(p_store bigint) RETURNS cloud.stores
  LANGUAGE plpgsql SET search_path = pg_catalog, cloud AS $$
DECLARE
  store cloud.stores;
BEGIN
  UPDATE cloud.objects o SET reserved = false FROM cloud.settings s
   WHERE o.store_id = p_store AND o.reserved
     AND o.created < now() - make_interval(secs => s.pending_ttl);
  SELECT * INTO store FROM cloud.stores WHERE store_id = p_store;
  RETURN store;
END
$$;

-- Checks that one more pending upload of p_size bytes, replacing a file of
-- p_replaced bytes, fits: the store's files, its live pending uploads and
-- this one within the quota, and fewer pending uploads than max_pending;
-- from the store's counters. The store's row is locked (cloud._member), so
-- concurrent uploads count in turn.
CREATE OR REPLACE FUNCTION cloud._reserve(p_store cloud.stores, p_replaced bigint, p_size bigint)
  RETURNS void LANGUAGE plpgsql SET search_path = pg_catalog, cloud AS $$
DECLARE
  store cloud.stores := cloud._live_reservations(p_store.store_id);
BEGIN
  IF store.pending_uploads >= (SELECT max_pending FROM cloud.settings) THEN
    PERFORM cloud._raise('CM507', format('the store has %s uploads pending, the most it may',
                                         store.pending_uploads));
  END IF;
  IF store.used_bytes - p_replaced + store.reserved_bytes + p_size > store.quota_bytes THEN
    PERFORM cloud._raise('CM507', CASE WHEN store.reserved_bytes > 0
      THEN 'storage quota exceeded (pending uploads reserve their bytes)'
      ELSE 'storage quota exceeded' END);
  END IF;
END
$$;

-- Limits as before; a new pending_ttl decides anew which uploads reserve.
CREATE OR REPLACE FUNCTION cloud.admin_set_limits(p_url_lifetime integer DEFAULT NULL,
                                                  p_pending_ttl integer DEFAULT NULL,
                                                  p_multipart_threshold bigint DEFAULT NULL,
                                                  p_part_size bigint DEFAULT NULL)
  RETURNS void LANGUAGE plpgsql SET search_path = pg_catalog, cloud AS $$
BEGIN
  UPDATE cloud.settings
     SET url_lifetime = coalesce(p_url_lifetime, url_lifetime),
         pending_ttl = coalesce(p_pending_ttl, pending_ttl),
         multipart_threshold = coalesce(p_multipart_threshold, multipart_threshold),
         part_size = coalesce(p_part_size, part_size);
  IF p_pending_ttl IS NOT NULL THEN
    UPDATE cloud.objects o
       SET reserved = (o.created >= now() - make_interval(secs => s.pending_ttl))
      FROM cloud.settings s
     WHERE o.state = 'pending' AND o.abandoned_at IS NULL
       AND o.reserved IS DISTINCT FROM (o.created >= now() - make_interval(secs => s.pending_ttl));
  END IF;
END
$$;

-- The store's counters against what they count: the bytes of its files,
-- the bytes and number of the uploads that reserve, and each object's
-- references (only those that differ), in grouped passes.
CREATE OR REPLACE FUNCTION cloud.verify_counts(p_store bigint)
  RETURNS TABLE(what text, recorded bigint, counted bigint)
  LANGUAGE sql STABLE SET search_path = pg_catalog, cloud AS $$
  SELECT 'used_bytes', s.used_bytes,
         (SELECT coalesce(sum(size), 0)::bigint FROM cloud.items
           WHERE store_id = p_store AND NOT is_folder)
    FROM cloud.stores s WHERE s.store_id = p_store
  UNION ALL
  SELECT 'reserved_bytes', s.reserved_bytes,
         (SELECT coalesce(sum(size), 0)::bigint FROM cloud.objects
           WHERE store_id = p_store AND reserved)
    FROM cloud.stores s WHERE s.store_id = p_store
  UNION ALL
  SELECT 'pending_uploads', s.pending_uploads::bigint,
         (SELECT count(*) FROM cloud.objects WHERE store_id = p_store AND reserved)
    FROM cloud.stores s WHERE s.store_id = p_store
  UNION ALL
  SELECT 'refs ' || o.content_key, o.refs::bigint, coalesce(r.n, 0)
    FROM cloud.objects o
    LEFT JOIN (SELECT i.content_key, count(*) AS n FROM cloud.items i
                WHERE i.store_id = p_store AND NOT i.is_folder GROUP BY i.content_key) AS r
           ON r.content_key = o.content_key
   WHERE o.store_id = p_store AND o.state = 'committed' AND o.refs <> coalesce(r.n, 0)
$$;
