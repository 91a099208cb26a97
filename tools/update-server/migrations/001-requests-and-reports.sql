-- What the server served, and what the updaters report of their runs.
-- Plain types that SQLite and PostgreSQL read alike; times are UTC text to
-- the millisecond ("2026-12-15T10:43:21.123Z"), which sorts as time does.

-- One row per firmware request: the identity asked for, the catalogue entry
-- served (its prefix, '' for the default entry, and version; NULL when none
-- was), the status answered and which server instance answered.
CREATE TABLE requests (
    at VARCHAR(24) NOT NULL,
    vmc VARCHAR(118) NOT NULL,
    prefix VARCHAR(118),
    ver VARCHAR(12),
    status INTEGER NOT NULL,
    instance VARCHAR(100) NOT NULL
);
CREATE INDEX requests_by_vmc ON requests (vmc, at);

-- One row per run record, as the updater wrote it to runs.jsonl; digest is
-- the SHA-256 of the record line, so a record sent twice is kept once.
CREATE TABLE reports (
    digest CHAR(64) PRIMARY KEY,
    received_at VARCHAR(24) NOT NULL,
    instance VARCHAR(100) NOT NULL,
    client VARCHAR(45) NOT NULL,
    run_start VARCHAR(24) NOT NULL,
    run_end VARCHAR(24) NOT NULL,
    program VARCHAR(32) NOT NULL,
    program_version VARCHAR(32) NOT NULL,
    port VARCHAR(255) NOT NULL,
    device VARCHAR(255) NOT NULL,
    vmc VARCHAR(118) NOT NULL,
    server VARCHAR(261) NOT NULL,
    attempts INTEGER NOT NULL,
    http_status INTEGER NOT NULL,
    fw_type VARCHAR(40) NOT NULL,
    fw_ver VARCHAR(40) NOT NULL,
    fw_size BIGINT NOT NULL,
    fw_sum VARCHAR(40) NOT NULL,
    source VARCHAR(8) NOT NULL,
    blocks INTEGER NOT NULL,
    missed_acks INTEGER NOT NULL,
    outcome INTEGER NOT NULL,
    result VARCHAR(20) NOT NULL
);
CREATE INDEX reports_by_vmc ON reports (vmc, run_end);
