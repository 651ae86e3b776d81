-- The content service's view: the publications of a store (folders carrying
-- an "hx" list) and the published files. Callable by the content roles that
-- serve the store and by the store's members.
SET ROLE cloud_owner;

CREATE FUNCTION cloud.my_content_stores() RETURNS SETOF bigint
  LANGUAGE sql STABLE SECURITY DEFINER SET search_path = pg_catalog, cloud AS $$
  SELECT store_id FROM cloud.content_readers WHERE role_name = session_user ORDER BY store_id
$$;

CREATE FUNCTION cloud.count_publications(p_store bigint, p_category integer, p_after bigint)
  RETURNS bigint LANGUAGE plpgsql STABLE SECURITY DEFINER
  SET search_path = pg_catalog, cloud AS $$
BEGIN
  PERFORM cloud._reader(p_store);
  RETURN (SELECT count(*) FROM cloud.publications
           WHERE store_id = p_store AND category = p_category AND ts > p_after);
END
$$;

CREATE FUNCTION cloud.latest_publication(p_store bigint, p_category integer)
  RETURNS bigint LANGUAGE plpgsql STABLE SECURITY DEFINER
  SET search_path = pg_catalog, cloud AS $$
BEGIN
  PERFORM cloud._reader(p_store);
  RETURN (SELECT coalesce(max(ts), 0) FROM cloud.publications
           WHERE store_id = p_store AND category = p_category);
END
$$;

-- Page p_page_idx (from 1) of the category's publications after time
-- p_after, oldest first, optionally only those whose "AP" equals p_ap
-- and/or that carry a "name" key; size is the bytes of the files below the
-- published folder.
CREATE FUNCTION cloud.publication_page(p_store bigint, p_category integer, p_after bigint,
                                       p_page_idx integer, p_page_size integer,
                                       p_ap text DEFAULT NULL, p_need_name boolean DEFAULT false)
  RETURNS TABLE(path text, kind smallint, ts bigint, category integer, size bigint,
                created bigint, hx jsonb)
  LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = pg_catalog, cloud AS $$
DECLARE
  skip bigint := cloud._check_page(p_page_idx, p_page_size);
BEGIN
  PERFORM cloud._reader(p_store);
  RETURN QUERY
  SELECT i.path::text, p.kind, p.ts, p.category,
         CASE WHEN i.is_folder
              THEN (SELECT coalesce(sum(d.size), 0)::bigint
                      FROM cloud._descendants(p_store, i.path, false) AS d WHERE NOT d.is_folder)
              ELSE i.size END,
         i.created, p.hx
    FROM cloud.publications p JOIN cloud.items i USING (store_id, item_id)
   WHERE p.store_id = p_store AND p.category = p_category AND p.ts > p_after
     AND (p_ap IS NULL OR p.ap = p_ap) AND (NOT coalesce(p_need_name, false) OR p.has_name)
   ORDER BY p.ts, p.item_id LIMIT p_page_size OFFSET skip;
END
$$;

-- A GET URL of a published file, found by its content-service name (a
-- "thumbnailList" value), or by its cloud path when it lies in a published
-- folder or is listed as a thumbnail. CM404 otherwise.
CREATE FUNCTION cloud.published_download_url(p_store bigint, p_source text)
  RETURNS TABLE(path text, url text, size bigint, md5 text, expires_at timestamptz)
  LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = pg_catalog, cloud AS $$
DECLARE
  file cloud.items;
  source_path text := cloud._normal_path(p_source, false);
  ancestor text;
  found boolean := false;
BEGIN
  PERFORM cloud._reader(p_store);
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
  RETURN QUERY SELECT * FROM cloud._download(file);
END
$$;

GRANT EXECUTE ON FUNCTION
  cloud.my_content_stores(),
  cloud.count_publications(bigint, integer, bigint),
  cloud.latest_publication(bigint, integer),
  cloud.publication_page(bigint, integer, bigint, integer, integer, text, boolean),
  cloud.published_download_url(bigint, text)
  TO cloud_content, cloud_desktop;
