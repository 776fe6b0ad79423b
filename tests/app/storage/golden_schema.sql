CREATE TABLE organization (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    contact TEXT,
    address TEXT,
    logo_path TEXT
);
CREATE TABLE site (
    id INTEGER PRIMARY KEY,
    org_id INTEGER REFERENCES organization(id),
    name TEXT NOT NULL,
    contact TEXT,
    address TEXT,
    tz TEXT DEFAULT 'UTC'
);
CREATE TABLE device (
    serial TEXT PRIMARY KEY,
    site_id INTEGER REFERENCES site(id),
    name TEXT,
    ip TEXT,
    port INTEGER DEFAULT 4370,
    protocol TEXT DEFAULT 'pull',
    model TEXT,
    firmware TEXT,
    platform TEXT,
    mac TEXT,
    fp_version TEXT,
    username TEXT DEFAULT '',
    password TEXT DEFAULT '',
    status TEXT DEFAULT 'unknown',
    last_seen TEXT,
    info_json TEXT
);
CREATE TABLE department (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL UNIQUE,
    color TEXT DEFAULT 'indigo',
    created_at TEXT DEFAULT (datetime('now'))
);
CREATE TABLE user (
    id INTEGER PRIMARY KEY,
    site_id INTEGER REFERENCES site(id),
    pin TEXT NOT NULL UNIQUE,
    name TEXT,
    card_no TEXT,
    password TEXT DEFAULT '',
    privilege INTEGER DEFAULT 0,
    "group" TEXT DEFAULT '',
    tz TEXT DEFAULT '',
    monthly_salary REAL DEFAULT 0,
    shift_start TEXT DEFAULT '09:00',
    shift_end TEXT DEFAULT '18:00',
    enroll_status TEXT DEFAULT 'unknown',
    synced_to_device INTEGER DEFAULT 0,
    device_serial TEXT DEFAULT '',
    bank_name TEXT DEFAULT '',
    account_no TEXT DEFAULT '',
    exempt_late INTEGER DEFAULT 0,
    eligible_overtime INTEGER DEFAULT 1,
    shift_id INTEGER DEFAULT 1,
    dept_id INTEGER DEFAULT NULL REFERENCES department(id),
    linked_to INTEGER DEFAULT NULL REFERENCES user(id) ON DELETE SET NULL
);
CREATE TABLE template (
    id INTEGER PRIMARY KEY,
    user_id INTEGER REFERENCES user(id),
    device_serial TEXT,
    finger_id INTEGER,
    template BLOB,
    UNIQUE(user_id, device_serial, finger_id)
);
CREATE TABLE device_user (
    device_serial TEXT,
    pin TEXT,
    name TEXT,
    is_admin INTEGER DEFAULT 0,
    UNIQUE(device_serial, pin)
);
CREATE TABLE device_assign (
    device_serial TEXT,
    pin TEXT,
    UNIQUE(device_serial, pin)
);
CREATE TABLE event (
    id INTEGER PRIMARY KEY,
    device_serial TEXT,
    type TEXT,
    payload TEXT,
    ts TEXT DEFAULT (datetime('now'))
);
CREATE TABLE backup (
    id INTEGER PRIMARY KEY,
    device_serial TEXT,
    kind TEXT,
    file_path TEXT,
    created_at TEXT DEFAULT (datetime('now')),
    user_count INTEGER,
    attendance_count INTEGER
);
CREATE TABLE firmware_pkg (
    id INTEGER PRIMARY KEY,
    device_model TEXT,
    version TEXT,
    file_path TEXT,
    status TEXT DEFAULT 'downloaded',
    downloaded_at TEXT
);
CREATE TABLE report (
    id INTEGER PRIMARY KEY,
    kind TEXT,
    filters_json TEXT,
    format TEXT,
    file_path TEXT,
    version INTEGER,
    generated_by TEXT,
    created_at TEXT DEFAULT (datetime('now')),
    rule_hash TEXT DEFAULT '',
    dept_id INTEGER DEFAULT NULL REFERENCES department(id),
    generated_by_id INTEGER DEFAULT NULL
);
CREATE TABLE setting (
    key TEXT PRIMARY KEY,
    value TEXT
);
CREATE TABLE operator (
    username TEXT PRIMARY KEY,
    password_hash TEXT NOT NULL,
    role TEXT DEFAULT 'admin',
    active INTEGER DEFAULT 1,
    created_at TEXT DEFAULT (datetime('now')),
    dept_ids TEXT DEFAULT NULL
);
CREATE TABLE recovery_code (
    code_hash TEXT PRIMARY KEY,
    used INTEGER DEFAULT 0,
    created_at TEXT DEFAULT (datetime('now'))
);
CREATE INDEX idx_event_ts ON event(ts);
CREATE TABLE leave (
    id INTEGER PRIMARY KEY,
    pin TEXT NOT NULL,
    date TEXT NOT NULL,
    type TEXT NOT NULL DEFAULT 'sick',
    note TEXT DEFAULT '',
    created_at TEXT DEFAULT (datetime('now')),
    UNIQUE(pin, date)
);
CREATE TABLE leave_ledger (
    id INTEGER PRIMARY KEY,
    pin TEXT NOT NULL,
    leave_type TEXT NOT NULL,
    change_amount REAL NOT NULL,
    reason TEXT NOT NULL DEFAULT '',
    reference_id TEXT DEFAULT '',
    created_at TEXT DEFAULT (datetime('now'))
);
CREATE INDEX idx_leave_ledger_pin ON leave_ledger(pin);
CREATE TABLE attendance_rule (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL DEFAULT 'Default Rules',
    grace_late_min INTEGER DEFAULT 15,
    grace_early_min INTEGER DEFAULT 0,
    late_fraction REAL DEFAULT 0.25,
    missed_out_fraction REAL DEFAULT 0.50,
    overtime_fraction REAL DEFAULT 1.50,
    holiday_rate REAL DEFAULT 2.00,
    days_per_month INTEGER DEFAULT 30,
    overtime_min_threshold INTEGER DEFAULT 30,
    effective_from TEXT NOT NULL DEFAULT '1970-01-01',
    effective_until TEXT NOT NULL DEFAULT '9999-12-31',
    created_at TEXT DEFAULT (datetime('now'))
);
CREATE TABLE shift (
    id INTEGER PRIMARY KEY,
    name TEXT NOT NULL,
    start TEXT NOT NULL DEFAULT '09:00',
    end TEXT NOT NULL DEFAULT '18:00',
    break_min INTEGER DEFAULT 60,
    color TEXT DEFAULT 'indigo',
    is_default INTEGER DEFAULT 0,
    created_at TEXT DEFAULT (datetime('now'))
);
CREATE TABLE record_hash (
    id INTEGER PRIMARY KEY,
    punch_id INTEGER NOT NULL UNIQUE,
    prev_hash TEXT NOT NULL,
    cur_hash TEXT NOT NULL
);
CREATE TABLE connector_site_state (
    external_site_id TEXT PRIMARY KEY,
    last_rowid INTEGER NOT NULL DEFAULT 0,
    updated_at TEXT
);
CREATE INDEX idx_report_dept ON report(dept_id);
CREATE INDEX idx_user_linked ON user(linked_to);
CREATE TABLE "attendance" (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    device_serial TEXT REFERENCES device(serial),
    pin TEXT,
    timestamp TEXT NOT NULL,
    verify_method INTEGER,
    status_code INTEGER,
    punch_type TEXT,
    synced_at TEXT DEFAULT (datetime('now')), site_id INTEGER REFERENCES site(id), punch_utc TEXT,
    UNIQUE(device_serial, pin, timestamp)
);
CREATE INDEX idx_attendance_timestamp ON attendance(timestamp);
CREATE INDEX idx_attendance_pin_timestamp ON attendance(pin, timestamp);
CREATE INDEX idx_attendance_dev_ts ON attendance(device_serial, timestamp);
CREATE INDEX idx_attendance_date ON attendance(date(timestamp));
CREATE INDEX idx_attendance_site_row ON attendance(site_id, id);
