-- Staged rollouts: which candidate a request was given, and the candidates
-- that halted by themselves (the catalogue, which the server never writes,
-- keeps the rollouts and the vendor's own ends of them).
ALTER TABLE requests ADD COLUMN rollout VARCHAR(100);

-- One row per rollout halted by its threshold, with the reason.
CREATE TABLE rollout_halts (
    rollout VARCHAR(100) PRIMARY KEY,
    at VARCHAR(24) NOT NULL,
    reason VARCHAR(200) NOT NULL,
    instance VARCHAR(100) NOT NULL
);
