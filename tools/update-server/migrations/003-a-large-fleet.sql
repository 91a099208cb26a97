-- A large fleet: what the vendor's page reads is kept as it comes in (one row
-- per VMC, counts per day), so the page costs the same at a thousand VMCs and
-- at a million; raw request rows go after a while (db.php, REQUEST_KEEP_DAYS),
-- their counts staying. A statement that begins "@pgsql " runs on PostgreSQL
-- only (SQLite's INTEGER holds 64 bits already).

-- Old rows are found and dropped by their time.
CREATE INDEX requests_by_at ON requests (at);

-- One row per VMC heard of: the last firmware served to it and its last run
-- (both by the server's clock), heard_at the later of the two. run_end is the
-- run's end by the client's clock, shown beside.
CREATE TABLE vmcs (
    vmc VARCHAR(118) PRIMARY KEY,
    heard_at VARCHAR(24) NOT NULL,
    served VARCHAR(12),
    served_at VARCHAR(24),
    run_ver VARCHAR(40),
    outcome INTEGER,
    result VARCHAR(20),
    run_received VARCHAR(24),
    run_end VARCHAR(24)
);
CREATE INDEX vmcs_by_heard ON vmcs (heard_at, vmc);
CREATE INDEX vmcs_by_outcome ON vmcs (outcome, heard_at, vmc);

-- Firmware requests per day (UTC), version served ('' for none) and status.
CREATE TABLE request_days (
    day CHAR(10) NOT NULL,
    ver VARCHAR(12) NOT NULL,
    status INTEGER NOT NULL,
    requests BIGINT NOT NULL,
    PRIMARY KEY (day, ver, status)
);

-- Which VMCs a rollout served its candidate to, and when first: only their
-- reports, made after that, count for or against the rollout.
CREATE TABLE rollout_served (
    rollout VARCHAR(100) NOT NULL,
    vmc VARCHAR(118) NOT NULL,
    at VARCHAR(24) NOT NULL,
    PRIMARY KEY (rollout, vmc)
);

-- The counts a record may carry are 32 bits without a sign.
@pgsql ALTER TABLE reports ALTER COLUMN attempts TYPE BIGINT;
@pgsql ALTER TABLE reports ALTER COLUMN blocks TYPE BIGINT;
@pgsql ALTER TABLE reports ALTER COLUMN missed_acks TYPE BIGINT;

-- What the rows kept so far tell.
INSERT INTO vmcs (vmc, heard_at, served, served_at)
    SELECT r.vmc, r.at, r.ver, r.at FROM requests r
    JOIN (SELECT vmc, MAX(at) AS at FROM requests WHERE status = 200 GROUP BY vmc) l
    ON r.vmc = l.vmc AND r.at = l.at WHERE r.status = 200
    ON CONFLICT (vmc) DO NOTHING;
INSERT INTO vmcs (vmc, heard_at, run_ver, outcome, result, run_received, run_end)
    SELECT p.vmc, p.received_at, p.fw_ver, p.outcome, p.result, p.received_at, p.run_end
    FROM reports p
    JOIN (SELECT vmc, MAX(received_at) AS at FROM reports WHERE vmc <> '' GROUP BY vmc) l
    ON p.vmc = l.vmc AND p.received_at = l.at WHERE p.vmc <> ''
    ON CONFLICT (vmc) DO UPDATE SET run_ver = excluded.run_ver, outcome = excluded.outcome,
        result = excluded.result, run_received = excluded.run_received,
        run_end = excluded.run_end,
        heard_at = CASE WHEN excluded.heard_at > vmcs.heard_at THEN excluded.heard_at
                        ELSE vmcs.heard_at END;
INSERT INTO request_days (day, ver, status, requests)
    SELECT SUBSTR(at, 1, 10), COALESCE(ver, ''), status, COUNT(*) FROM requests
    GROUP BY SUBSTR(at, 1, 10), COALESCE(ver, ''), status;
INSERT INTO rollout_served (rollout, vmc, at)
    SELECT rollout, vmc, MIN(at) FROM requests WHERE rollout IS NOT NULL AND status = 200
    GROUP BY rollout, vmc;
