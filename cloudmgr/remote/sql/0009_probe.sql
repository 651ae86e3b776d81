-- A request a desktop may send to see that the object store answers and
-- takes the catalog's signature: a GET of an object of its store that is
-- never written (content keys are 32 hex digits; "probe" is none), which a
-- reachable store with the right keys answers with 404 (NoSuchKey), and
-- one with other keys with 403. The URL lives a minute.
SET ROLE cloud_owner;

CREATE FUNCTION cloud.probe_url(p_store bigint) RETURNS text
  LANGUAGE plpgsql STABLE SECURITY DEFINER SET search_path = pg_catalog, cloud AS $$
BEGIN
  PERFORM cloud._member(p_store, false);
  RETURN cloud._presign('GET', cloud._object_name(p_store, 'probe'), p_expires => 60);
END
$$;

GRANT EXECUTE ON FUNCTION cloud.probe_url(bigint) TO cloud_desktop;
