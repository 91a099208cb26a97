-- The release pipeline's API (api.php): every write it was asked for, with
-- the name of the token that asked, when, the route, the status answered and
-- what came of it; the newest read first, a page at a time.
@sqlite CREATE TABLE api_writes (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    at VARCHAR(24) NOT NULL,
    token VARCHAR(64) NOT NULL,
    client VARCHAR(45) NOT NULL,
    instance VARCHAR(100) NOT NULL,
    method VARCHAR(8) NOT NULL,
    route VARCHAR(200) NOT NULL,
    status INTEGER NOT NULL,
    result VARCHAR(500) NOT NULL
);
@pgsql CREATE TABLE api_writes (
    id BIGSERIAL PRIMARY KEY,
    at VARCHAR(24) NOT NULL,
    token VARCHAR(64) NOT NULL,
    client VARCHAR(45) NOT NULL,
    instance VARCHAR(100) NOT NULL,
    method VARCHAR(8) NOT NULL,
    route VARCHAR(200) NOT NULL,
    status INTEGER NOT NULL,
    result VARCHAR(500) NOT NULL
);

-- The API pages the reports by when the server received them.
CREATE INDEX reports_by_received ON reports (received_at, digest);
