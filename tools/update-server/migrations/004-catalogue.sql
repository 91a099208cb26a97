-- The catalogue in the database, for several servers that serve one: every
-- file of a catalogue folder (index, rollouts, releases, public-key.pem,
-- images and their .md5, .sig and .rel files, and any other) is a row, so
-- the server reads the same bytes it would read from the folder. An import
-- (import-catalogue.php, publish --database) writes a new catalogue version
-- in one transaction: the files it changed as rows of that version, a file
-- it removed as a row without bytes. A file at version V is its row of the
-- highest version up to V, so a server that read V reads V throughout, while
-- the next import goes in beside it.
@pgsql CREATE TABLE catalogue_files (
    name VARCHAR(200) NOT NULL,
    version BIGINT NOT NULL,
    bytes BYTEA,
    PRIMARY KEY (name, version)
);
@sqlite CREATE TABLE catalogue_files (
    name VARCHAR(200) NOT NULL,
    version BIGINT NOT NULL,
    bytes BLOB,
    PRIMARY KEY (name, version)
);

-- The catalogue's version, one row: 0 while the database holds none. Each
-- server reads it at each request and keeps its reply cache by it.
CREATE TABLE catalogue_version (
    id INTEGER PRIMARY KEY CHECK (id = 1),
    version BIGINT NOT NULL,
    changed_at VARCHAR(24) NOT NULL
);
INSERT INTO catalogue_version (id, version, changed_at) VALUES (1, 0, '');
