-- Presigned object-storage URLs (AWS Signature Version 4, query signing).
-- Desktops hold no storage keys: the catalog signs each URL for one method,
-- one object and the headers that bind the bytes (Content-MD5 and
-- Content-Length), valid for settings.url_lifetime seconds.
SET ROLE cloud_owner;

-- Percent-encodes every byte but A-Z a-z 0-9 - _ . ~ (and '/' when asked).
CREATE FUNCTION cloud._uri_encode(p_text text, p_keep_slash boolean)
  RETURNS text LANGUAGE plpgsql IMMUTABLE STRICT
  SET search_path = pg_catalog, cloud AS $$
DECLARE
  bytes bytea := convert_to(p_text, 'UTF8');
  result text := '';
  c integer;
BEGIN
  FOR i IN 0 .. length(bytes) - 1 LOOP
    c := get_byte(bytes, i);
    IF c BETWEEN 48 AND 57 OR c BETWEEN 65 AND 90 OR c BETWEEN 97 AND 122
       OR c IN (45, 46, 95, 126) OR (p_keep_slash AND c = 47) THEN
      result := result || chr(c);
    ELSE
      result := result || '%' || upper(lpad(to_hex(c), 2, '0'));
    END IF;
  END LOOP;
  RETURN result;
END
$$;

CREATE FUNCTION cloud._hmac(p_key bytea, p_data text) RETURNS bytea
  LANGUAGE sql IMMUTABLE STRICT SET search_path = pg_catalog, cloud AS $$
  SELECT cloud_crypto.hmac(convert_to(p_data, 'UTF8'), p_key, 'sha256')
$$;

CREATE FUNCTION cloud._sha256_hex(p_data text) RETURNS text
  LANGUAGE sql IMMUTABLE STRICT SET search_path = pg_catalog, cloud AS $$
  SELECT encode(cloud_crypto.digest(convert_to(p_data, 'UTF8'), 'sha256'), 'hex')
$$;

-- A presigned URL for p_method on the bucket's object p_object ('' for the
-- bucket itself). p_query: further query parameters ({"partNumber": "1"});
-- p_headers: headers the request must carry with exactly these values
-- (lower-case names; "host" is always signed); p_payload_hash: the body's
-- SHA-256 in hex when the body is fixed (sent as x-amz-content-sha256),
-- else UNSIGNED-PAYLOAD. p_at is the signing time.
CREATE FUNCTION cloud._presign(p_method text, p_object text,
                               p_query jsonb DEFAULT '{}',
                               p_headers jsonb DEFAULT '{}',
                               p_payload_hash text DEFAULT 'UNSIGNED-PAYLOAD',
                               p_expires integer DEFAULT NULL,
                               p_at timestamptz DEFAULT now())
  RETURNS text LANGUAGE plpgsql STABLE
  SET search_path = pg_catalog, cloud AS $$
DECLARE
  cfg cloud.s3_config;
  amz_date text := to_char(p_at AT TIME ZONE 'UTC', 'YYYYMMDD"T"HH24MISS"Z"');
  day text := left(amz_date, 8);
  scope text;
  uri text;
  headers jsonb;
  canonical_headers text;
  signed_headers text;
  params jsonb;
  canonical_query text;
  canonical_request text;
  string_to_sign text;
  signing_key bytea;
BEGIN
  SELECT * INTO cfg FROM cloud.s3_config;
  IF NOT FOUND THEN
    RAISE EXCEPTION USING ERRCODE = 'CM503', MESSAGE = 'object storage is not configured';
  END IF;
  scope := day || '/' || cfg.region || '/s3/aws4_request';
  uri := '/' || cfg.bucket
         || CASE WHEN p_object = '' THEN '' ELSE '/' || cloud._uri_encode(p_object, true) END;
  headers := p_headers || jsonb_build_object('host', regexp_replace(cfg.endpoint, '^https?://', ''));
  IF p_payload_hash <> 'UNSIGNED-PAYLOAD' THEN
    headers := headers || jsonb_build_object('x-amz-content-sha256', p_payload_hash);
  END IF;
  SELECT string_agg(lower(k) || ':' || btrim(v) || E'\n', '' ORDER BY lower(k) COLLATE "C"),
         string_agg(lower(k), ';' ORDER BY lower(k) COLLATE "C")
    INTO canonical_headers, signed_headers
    FROM jsonb_each_text(headers) AS h(k, v);
  params := p_query || jsonb_build_object(
    'X-Amz-Algorithm', 'AWS4-HMAC-SHA256',
    'X-Amz-Credential', cfg.access_key || '/' || scope,
    'X-Amz-Date', amz_date,
    'X-Amz-Expires', coalesce(p_expires, (SELECT url_lifetime FROM cloud.settings))::text,
    'X-Amz-SignedHeaders', signed_headers);
  SELECT string_agg(ek || '=' || ev, '&' ORDER BY ek COLLATE "C")
    INTO canonical_query
    FROM (SELECT cloud._uri_encode(k, false) AS ek, cloud._uri_encode(v, false) AS ev
            FROM jsonb_each_text(params) AS q(k, v)) AS encoded;
  canonical_request := p_method || E'\n' || uri || E'\n' || canonical_query || E'\n'
                       || canonical_headers || E'\n' || signed_headers || E'\n'
                       || p_payload_hash;
  string_to_sign := 'AWS4-HMAC-SHA256' || E'\n' || amz_date || E'\n' || scope || E'\n'
                    || cloud._sha256_hex(canonical_request);
  signing_key := cloud._hmac(cloud._hmac(cloud._hmac(cloud._hmac(
    convert_to('AWS4' || cfg.secret_key, 'UTF8'), day), cfg.region), 's3'), 'aws4_request');
  RETURN cfg.endpoint || uri || '?' || canonical_query || '&X-Amz-Signature='
         || encode(cloud._hmac(signing_key, string_to_sign), 'hex');
END
$$;
