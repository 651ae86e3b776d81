-- The checksum of each applied migration: the SHA-256 of the file's bytes
-- as it was applied. `cloudmgr-store remote migrate` records it with each
-- file it applies and refuses to go on when an applied file has changed
-- since (a change to the catalog goes into a new migration). The
-- migrations applied before this one take the checksums of their files as
-- they are at the first run that finds this column.
ALTER TABLE cloud.schema_version
  ADD COLUMN sha256 text CHECK (sha256 ~ '^[0-9a-f]{64}$');
