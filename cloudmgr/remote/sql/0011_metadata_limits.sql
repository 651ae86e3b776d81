-- Metadata and requests within the limits of cloud.limits (the library's
-- table, cloudmgr/common/Limits.h), refused with CM413:
--   text_bytes           a key, a value or a list's name, in UTF-8 bytes
--   pairs_per_item       an item's pairs; a folder's named lists count
--                        one each and their pairs with them
--   meta_bytes_per_item  the bytes of all of those texts
--   requests_per_call    folders in one create_folders / update_folders
-- A change is checked only where it adds something: an item already past a
-- limit stays readable, deletable, movable and copyable, and a file past
-- one can take new content without new pairs.
--
-- Merging pairs is linear in the pairs (a hash of keys), where it was
-- quadratic.
SET ROLE cloud_owner;

CREATE FUNCTION cloud._too_large(p_message text, p_limit text) RETURNS void
  LANGUAGE plpgsql STABLE SET search_path = pg_catalog, cloud AS $$
BEGIN
  PERFORM cloud._raise('CM413', format('%s (%s is %s)', p_message, p_limit,
                                       cloud._limit(p_limit)));
END
$$;

-- The pairs and the bytes of a list of pairs.
CREATE FUNCTION cloud._pairs_size(p_pairs jsonb, OUT pairs bigint, OUT bytes bigint)
  LANGUAGE sql IMMUTABLE SET search_path = pg_catalog, cloud AS $$
  SELECT count(*), coalesce(sum(octet_length(e ->> 0) + octet_length(e ->> 1)), 0)::bigint
    FROM jsonb_array_elements(coalesce(p_pairs, '[]')) AS a(e)
$$;

CREATE FUNCTION cloud._check_size(p_pairs bigint, p_bytes bigint) RETURNS void
  LANGUAGE plpgsql STABLE SET search_path = pg_catalog, cloud AS $$
BEGIN
  IF p_pairs > cloud._limit('pairs_per_item') THEN
    PERFORM cloud._too_large(format('an item would have %s metadata pairs', p_pairs),
                             'pairs_per_item');
  END IF;
  IF p_bytes > cloud._limit('meta_bytes_per_item') THEN
    PERFORM cloud._too_large(format('an item''s metadata would take %s bytes', p_bytes),
                             'meta_bytes_per_item');
  END IF;
END
$$;

CREATE OR REPLACE FUNCTION cloud._pairs(p_pairs jsonb) RETURNS jsonb
  LANGUAGE plpgsql STABLE SET search_path = pg_catalog, cloud AS $$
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
  IF jsonb_array_length(p_pairs) > cloud._limit('pairs_per_item') THEN
    PERFORM cloud._too_large(format('%s metadata pairs given', jsonb_array_length(p_pairs)),
                             'pairs_per_item');
  END IF;
  IF EXISTS (SELECT 1 FROM jsonb_array_elements(p_pairs) AS e(pair)
              WHERE greatest(octet_length(pair ->> 0), octet_length(pair ->> 1))
                    > cloud._limit('text_bytes')) THEN
    PERFORM cloud._too_large('a metadata key or value is too long', 'text_bytes');
  END IF;
  RETURN p_pairs;
END
$$;

-- p_given merged into p_existing: a known key takes the new value in place
-- (its first occurrence), a new key is appended where it first came, with
-- the value it came with last. Checked against the limits when p_given
-- brings pairs.
CREATE OR REPLACE FUNCTION cloud._merge_pairs(p_existing jsonb, p_given jsonb) RETURNS jsonb
  LANGUAGE plpgsql STABLE SET search_path = pg_catalog, cloud AS $$
DECLARE
  result jsonb;
  size record;
BEGIN
  IF p_given IS NULL OR jsonb_array_length(p_given) = 0 THEN
    RETURN p_existing;
  END IF;
  WITH given AS (
         SELECT e ->> 0 AS k, e, n FROM jsonb_array_elements(p_given) WITH ORDINALITY AS g(e, n)),
       latest AS (
         SELECT DISTINCT ON (k) k, e, min(n) OVER (PARTITION BY k) AS first_n
           FROM given ORDER BY k, n DESC),
       existing AS (
         SELECT e ->> 0 AS k, e, n
           FROM jsonb_array_elements(coalesce(p_existing, '[]')) WITH ORDINALITY AS x(e, n)),
       first_existing AS (SELECT k, min(n) AS n FROM existing GROUP BY k),
       merged AS (
         SELECT coalesce(l.e, x.e) AS e, x.n AS pos
           FROM existing x
           LEFT JOIN first_existing f ON f.k = x.k AND f.n = x.n
           LEFT JOIN latest l ON l.k = f.k
         UNION ALL
         SELECT l.e, (SELECT count(*) FROM existing) + l.first_n
           FROM latest l WHERE NOT EXISTS (SELECT 1 FROM first_existing f WHERE f.k = l.k))
  SELECT coalesce(jsonb_agg(e ORDER BY pos), '[]') INTO result FROM merged;
  size := cloud._pairs_size(result);
  PERFORM cloud._check_size(size.pairs, size.bytes);
  RETURN result;
END
$$;

-- Named lists as before, then the folder's whole metadata checked: its
-- pairs, each list and the lists' pairs.
CREATE OR REPLACE FUNCTION cloud._apply_lists(p_store bigint, p_item bigint, p_lists jsonb,
                                              p_now bigint)
  RETURNS void LANGUAGE plpgsql SET search_path = pg_catalog, cloud AS $$
DECLARE
  list_name text;
  list_pairs jsonb;
  publication boolean := false;
  total record;
BEGIN
  IF p_lists = 'null' THEN
    p_lists := NULL;
  END IF;
  IF jsonb_typeof(p_lists) <> 'object' THEN
    PERFORM cloud._raise('CM422', 'named lists must be an object of lists of pairs');
  END IF;
  FOR list_name, list_pairs IN SELECT key, value FROM jsonb_each(coalesce(p_lists, '{}')) LOOP
    IF octet_length(list_name) > cloud._limit('text_bytes') THEN
      PERFORM cloud._too_large('a named list''s name is too long', 'text_bytes');
    END IF;
    list_pairs := cloud._pairs(list_pairs);
    INSERT INTO cloud.named_lists(store_id, item_id, name, pairs)
    VALUES (p_store, p_item, list_name, list_pairs)
    ON CONFLICT (store_id, item_id, name) DO UPDATE SET pairs = excluded.pairs;
    publication := publication OR list_name IN ('hx', 'thumbnailList');
  END LOOP;
  SELECT sum(s.pairs)::bigint AS pairs, sum(s.bytes)::bigint AS bytes INTO total
    FROM (SELECT (cloud._pairs_size(i.meta)).* FROM cloud.items i
           WHERE i.store_id = p_store AND i.item_id = p_item
          UNION ALL
          SELECT z.pairs + 1, z.bytes + octet_length(l.name)
            FROM cloud.named_lists l, LATERAL cloud._pairs_size(l.pairs) AS z
           WHERE l.store_id = p_store AND l.item_id = p_item) AS s;
  PERFORM cloud._check_size(total.pairs, total.bytes);
  IF publication THEN
    PERFORM cloud._refresh_publication(p_store, p_item, p_now);
  END IF;
END
$$;

CREATE OR REPLACE FUNCTION cloud._requests(p_requests jsonb) RETURNS SETOF jsonb
  LANGUAGE plpgsql STABLE SET search_path = pg_catalog, cloud AS $$
BEGIN
  IF jsonb_typeof(p_requests) IS DISTINCT FROM 'array' OR EXISTS (
       SELECT 1 FROM jsonb_array_elements(p_requests) AS r(e)
        WHERE jsonb_typeof(e) <> 'object'
           OR jsonb_typeof(coalesce(e -> 'media_type', 'null')) NOT IN ('string', 'null')) THEN
    PERFORM cloud._raise('CM422', 'folder requests must be a list of objects');
  END IF;
  IF jsonb_array_length(p_requests) > cloud._limit('requests_per_call') THEN
    PERFORM cloud._too_large(format('%s folders in one call', jsonb_array_length(p_requests)),
                             'requests_per_call');
  END IF;
  RETURN QUERY SELECT e FROM jsonb_array_elements(p_requests) WITH ORDINALITY AS r(e, n) ORDER BY n;
END
$$;

REVOKE EXECUTE ON ALL FUNCTIONS IN SCHEMA cloud FROM PUBLIC;
