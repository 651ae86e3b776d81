-- The catalog's tables. Every table is keyed by store first, so the catalog
-- can later be split by store. Paths sort bytewise (COLLATE "C"): a folder's
-- descendants are the range (folder || '/', folder || '0').
--
-- Metadata pairs are JSON arrays of [key, value] string pairs, in order.
SET ROLE cloud_owner;

-- Settings of the catalog itself (one row).
CREATE TABLE cloud.settings(
  id boolean PRIMARY KEY DEFAULT true CHECK (id),
  url_lifetime integer NOT NULL DEFAULT 900
    CHECK (url_lifetime BETWEEN 1 AND 604800),
  -- A pending upload can be committed this long after it began; after that
  -- the collector may take its object. Longer than any URL's lifetime.
  pending_ttl integer NOT NULL DEFAULT 86400,
  multipart_threshold bigint NOT NULL DEFAULT 67108864,
  part_size bigint NOT NULL DEFAULT 16777216
    CHECK (part_size >= 5242880 AND part_size <= 5368709120),
  CHECK (pending_ttl > url_lifetime),
  CHECK (multipart_threshold >= part_size AND multipart_threshold <= 5368709120));
INSERT INTO cloud.settings DEFAULT VALUES;

-- Where content lives and the keys that sign its URLs; only the owner reads
-- this table.
CREATE TABLE cloud.s3_config(
  id boolean PRIMARY KEY DEFAULT true CHECK (id),
  endpoint text NOT NULL CHECK (endpoint ~ '^https?://[^/?#]+$'),
  region text NOT NULL,
  bucket text NOT NULL CHECK (bucket ~ '^[a-z0-9][a-z0-9.-]{1,61}[a-z0-9]$'),
  access_key text NOT NULL,
  secret_key text NOT NULL);

-- A store: its account, its quota with the bytes used (kept in step by every
-- change, checked in the same transaction), and the counters of its change
-- feed and of its publication times. Taking the next revision updates this
-- row, which serialises the writers of one store until they commit.
CREATE TABLE cloud.stores(
  store_id bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  email text NOT NULL,
  quota_bytes bigint NOT NULL DEFAULT 1073741824 CHECK (quota_bytes >= 0),
  used_bytes bigint NOT NULL DEFAULT 0,
  expiration bigint NOT NULL DEFAULT 4294967295
    CHECK (expiration BETWEEN 0 AND 4294967295),
  revision bigint NOT NULL DEFAULT 0,
  pub_ts bigint NOT NULL DEFAULT 0 CHECK (pub_ts BETWEEN 0 AND 4294967295),
  created timestamptz NOT NULL DEFAULT now());

CREATE TABLE cloud.store_links(
  store_id bigint NOT NULL REFERENCES cloud.stores ON DELETE CASCADE,
  link_type integer NOT NULL CHECK (link_type BETWEEN 0 AND 7),
  url text NOT NULL,
  PRIMARY KEY (store_id, link_type));

-- Desktop users (LOGIN roles) of a store.
CREATE TABLE cloud.store_members(
  store_id bigint NOT NULL REFERENCES cloud.stores ON DELETE CASCADE,
  role_name name NOT NULL,
  can_write boolean NOT NULL DEFAULT true,
  PRIMARY KEY (store_id, role_name));
CREATE INDEX store_members_by_role ON cloud.store_members(role_name, store_id);

-- Content-service roles and the stores whose publications they read.
CREATE TABLE cloud.content_readers(
  store_id bigint NOT NULL REFERENCES cloud.stores ON DELETE CASCADE,
  role_name name NOT NULL,
  PRIMARY KEY (store_id, role_name));
CREATE INDEX content_readers_by_role ON cloud.content_readers(role_name, store_id);

-- Content objects: one per upload, named in the bucket by store and a random
-- key the catalog chose. Pending until a commit makes it a file's content;
-- committed objects count the items that reference them. An object whose
-- count fell to zero keeps its row (released_at) until the collector takes it.
CREATE TABLE cloud.objects(
  store_id bigint NOT NULL REFERENCES cloud.stores ON DELETE CASCADE,
  content_key text NOT NULL CHECK (content_key ~ '^[0-9a-f]{32}$'),
  size bigint NOT NULL CHECK (size >= 0),
  md5 text NOT NULL CHECK (md5 ~ '^[0-9a-f]{32}$'),
  refs integer NOT NULL DEFAULT 0 CHECK (refs >= 0),
  state text NOT NULL DEFAULT 'pending' CHECK (state IN ('pending', 'committed')),
  created timestamptz NOT NULL DEFAULT now(),
  released_at timestamptz,
  -- Pending uploads only: where the file goes, the MD5s of its parts when it
  -- goes up in parts, and the multipart upload the desktop created.
  target_path text COLLATE "C",
  part_md5s text[],
  upload_id text,
  PRIMARY KEY (store_id, content_key));
CREATE INDEX objects_pending ON cloud.objects(created) WHERE state = 'pending';
CREATE INDEX objects_released ON cloud.objects(released_at) WHERE refs = 0 AND state = 'committed';

CREATE TABLE cloud.items(
  store_id bigint NOT NULL REFERENCES cloud.stores ON DELETE CASCADE,
  item_id bigint GENERATED ALWAYS AS IDENTITY,
  path text COLLATE "C" NOT NULL,
  is_folder boolean NOT NULL,
  media_type text NOT NULL DEFAULT '',
  meta jsonb NOT NULL DEFAULT '[]',
  size bigint NOT NULL DEFAULT 0 CHECK (size >= 0),
  md5 text NOT NULL DEFAULT '',
  content_key text,
  created bigint NOT NULL,
  modified bigint NOT NULL,
  PRIMARY KEY (store_id, item_id),
  UNIQUE (store_id, path),
  FOREIGN KEY (store_id, content_key) REFERENCES cloud.objects(store_id, content_key),
  CHECK (is_folder = (content_key IS NULL)),
  CHECK (NOT is_folder OR size = 0));

CREATE TABLE cloud.named_lists(
  store_id bigint NOT NULL,
  item_id bigint NOT NULL,
  name text NOT NULL,
  pairs jsonb NOT NULL,
  PRIMARY KEY (store_id, item_id, name),
  FOREIGN KEY (store_id, item_id) REFERENCES cloud.items ON DELETE CASCADE);

-- Metadata of changes, stored once per distinct list of pairs.
CREATE TABLE cloud.meta_sets(
  store_id bigint NOT NULL REFERENCES cloud.stores ON DELETE CASCADE,
  meta_hash bytea NOT NULL,
  pairs jsonb NOT NULL,
  PRIMARY KEY (store_id, meta_hash));

-- The change feed: revisions 1..stores.revision without gaps.
CREATE TABLE cloud.changes(
  store_id bigint NOT NULL REFERENCES cloud.stores ON DELETE CASCADE,
  rev bigint NOT NULL,
  path text COLLATE "C" NOT NULL,
  kind smallint NOT NULL CHECK (kind IN (1, 2, 3)),
  is_folder boolean NOT NULL,
  size bigint NOT NULL,
  md5 text NOT NULL,
  created bigint NOT NULL,
  modified bigint NOT NULL,
  meta_hash bytea NOT NULL,
  ap text,
  has_name boolean NOT NULL,
  PRIMARY KEY (store_id, rev),
  FOREIGN KEY (store_id, meta_hash) REFERENCES cloud.meta_sets);
CREATE INDEX changes_by_ap ON cloud.changes(store_id, ap, rev) WHERE ap IS NOT NULL;
CREATE INDEX changes_by_name ON cloud.changes(store_id, rev) WHERE has_name;

-- Content-service publications: folders carrying an "hx" list.
CREATE TABLE cloud.publications(
  store_id bigint NOT NULL,
  item_id bigint NOT NULL,
  category integer NOT NULL,
  ts bigint NOT NULL CHECK (ts BETWEEN 0 AND 4294967295),
  kind smallint NOT NULL CHECK (kind IN (1, 2)),
  ap text,
  has_name boolean NOT NULL,
  hx jsonb NOT NULL,
  PRIMARY KEY (store_id, item_id),
  FOREIGN KEY (store_id, item_id) REFERENCES cloud.items ON DELETE CASCADE);
CREATE INDEX publications_by_category ON cloud.publications(store_id, category, ts, item_id);
CREATE INDEX publications_by_ap ON cloud.publications(store_id, category, ap, ts, item_id);
CREATE INDEX publications_by_name ON cloud.publications(store_id, category, ts, item_id)
  WHERE has_name;

-- The "thumbnailList" entries of published items: key a cloud path, value
-- the content-service name.
CREATE TABLE cloud.publication_thumbs(
  store_id bigint NOT NULL,
  item_id bigint NOT NULL,
  pos integer NOT NULL,
  key text NOT NULL,
  value text NOT NULL,
  PRIMARY KEY (store_id, item_id, pos),
  FOREIGN KEY (store_id, item_id) REFERENCES cloud.publications ON DELETE CASCADE);
CREATE INDEX publication_thumbs_by_value ON cloud.publication_thumbs(store_id, value);
CREATE INDEX publication_thumbs_by_key ON cloud.publication_thumbs(store_id, key);

-- Reading: a desktop sees the rows of its stores, a content role the
-- publications of the stores it serves. Nobody but the owner writes.
CREATE FUNCTION cloud.member_stores() RETURNS SETOF bigint
  LANGUAGE sql STABLE SECURITY DEFINER SET search_path = pg_catalog, cloud
  AS $$ SELECT store_id FROM cloud.store_members WHERE role_name = session_user $$;
CREATE FUNCTION cloud.reader_stores() RETURNS SETOF bigint
  LANGUAGE sql STABLE SECURITY DEFINER SET search_path = pg_catalog, cloud
  AS $$ SELECT store_id FROM cloud.content_readers WHERE role_name = session_user $$;
GRANT EXECUTE ON FUNCTION cloud.member_stores() TO cloud_desktop;
GRANT EXECUTE ON FUNCTION cloud.reader_stores() TO cloud_content;

DO $$
DECLARE
  t text;
BEGIN
  FOREACH t IN ARRAY ARRAY['stores', 'store_links', 'store_members', 'objects',
                           'items', 'named_lists', 'meta_sets', 'changes',
                           'publications', 'publication_thumbs'] LOOP
    EXECUTE format('ALTER TABLE cloud.%I ENABLE ROW LEVEL SECURITY', t);
    EXECUTE format('GRANT SELECT ON cloud.%I TO cloud_desktop', t);
    EXECUTE format('CREATE POLICY member_reads ON cloud.%I FOR SELECT TO cloud_desktop '
                   'USING (store_id IN (SELECT cloud.member_stores()))', t);
  END LOOP;
  FOREACH t IN ARRAY ARRAY['publications', 'publication_thumbs'] LOOP
    EXECUTE format('GRANT SELECT ON cloud.%I TO cloud_content', t);
    EXECUTE format('CREATE POLICY reader_reads ON cloud.%I FOR SELECT TO cloud_content '
                   'USING (store_id IN (SELECT cloud.reader_stores()))', t);
  END LOOP;
END
$$;
ALTER TABLE cloud.content_readers ENABLE ROW LEVEL SECURITY;
GRANT SELECT ON cloud.settings TO cloud_desktop;
