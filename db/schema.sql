-- Tables that the installation provides before the service starts, and the course
-- catalogue. Safe to run again: existing tables and course rows are left as they are.
-- The service creates its remaining tables (notifications, settings, reset codes,
-- tracking, volunteer reviews, shares, SOS calls) on first use.

SET NAMES utf8mb4;

CREATE TABLE IF NOT EXISTS users (
    user_id       INT NOT NULL AUTO_INCREMENT,
    username      VARCHAR(100) NOT NULL,
    full_name     VARCHAR(255) NULL,
    email         VARCHAR(255) NOT NULL,
    phone         VARCHAR(50) NULL,
    password_hash VARCHAR(255) NOT NULL,
    role          VARCHAR(20) NULL DEFAULT 'user',
    profile_image TEXT NULL,
    is_verified   TINYINT(1) NULL DEFAULT 0,
    created_at    DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at    DATETIME NULL DEFAULT NULL,
    -- E-mail addresses are unique only when not blank: many accounts may have none.
    email_key     VARCHAR(255) AS (NULLIF(email, '')) PERSISTENT INVISIBLE,
    PRIMARY KEY (user_id),
    UNIQUE KEY uq_users_username (username),
    UNIQUE KEY uq_users_email (email_key),
    KEY idx_users_email (email),
    KEY idx_users_role (role)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS volunteers (
    volunteer_id       INT NOT NULL AUTO_INCREMENT,
    user_id            INT NOT NULL,
    id_card_image      TEXT NULL,
    tier_level         VARCHAR(20) NOT NULL DEFAULT 'basic',
    is_approved        TINYINT(1) NOT NULL DEFAULT 0,
    application_status VARCHAR(20) NOT NULL DEFAULT 'pending',
    rejection_reason   TEXT NULL,
    is_online          TINYINT(1) NOT NULL DEFAULT 0,
    working_area       VARCHAR(100) NULL,
    experience_years   INT NULL,
    experience_detail  TEXT NULL,
    can_emergency      TINYINT(1) NULL DEFAULT 0,
    can_body_retrieval TINYINT(1) NULL DEFAULT 0,
    available_days     VARCHAR(255) NULL,
    available_time     VARCHAR(255) NULL,
    total_missions     INT NULL DEFAULT 0,
    avg_rating         DECIMAL(3,2) NULL DEFAULT 0,
    created_at         DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (volunteer_id),
    UNIQUE KEY uq_volunteers_user_id (user_id),
    KEY idx_volunteers_status (application_status),
    KEY idx_volunteers_approved_online (is_approved, is_online)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS emergency_reports (
    report_id             INT NOT NULL AUTO_INCREMENT,
    user_id               INT NOT NULL,
    case_code             VARCHAR(50) NULL,
    animal_type           VARCHAR(100) NULL,
    injury_type           VARCHAR(255) NULL,
    injury_description    TEXT NULL,
    severity_level        VARCHAR(20) NULL DEFAULT 'medium',
    location_lat          DECIMAL(10,8) NULL,
    location_lng          DECIMAL(11,8) NULL,
    location_address      TEXT NULL,
    province              VARCHAR(100) NULL,
    image_url             VARCHAR(500) NULL DEFAULT '',
    is_anonymous          TINYINT(1) NOT NULL DEFAULT 0,
    status                VARCHAR(20) NOT NULL DEFAULT 'pending',
    assigned_volunteer_id INT NULL DEFAULT NULL,
    created_at            DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at            DATETIME NULL DEFAULT NULL,
    PRIMARY KEY (report_id),
    UNIQUE KEY uq_emergency_case_code (case_code),
    KEY idx_emergency_user (user_id),
    KEY idx_emergency_status (status),
    KEY idx_emergency_volunteer (assigned_volunteer_id),
    KEY idx_emergency_created (created_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS deceased_reports (
    report_id             INT NOT NULL AUTO_INCREMENT,
    user_id               INT NOT NULL,
    animal_type           VARCHAR(100) NULL,
    location_lat          DECIMAL(10,8) NULL,
    location_lng          DECIMAL(11,8) NULL,
    location_address      TEXT NULL,
    province              VARCHAR(100) NULL,
    image_url             VARCHAR(500) NULL DEFAULT '',
    notes                 TEXT NULL,
    is_anonymous          TINYINT(1) NULL DEFAULT 0,
    status                VARCHAR(20) NOT NULL DEFAULT 'pending',
    assigned_volunteer_id INT NULL DEFAULT NULL,
    created_at            DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at            DATETIME NULL DEFAULT NULL,
    PRIMARY KEY (report_id),
    KEY idx_deceased_user (user_id),
    KEY idx_deceased_status (status),
    KEY idx_deceased_volunteer (assigned_volunteer_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS case_assignments (
    assignment_id INT NOT NULL AUTO_INCREMENT,
    report_id     INT NOT NULL,
    volunteer_id  INT NOT NULL,
    report_type   VARCHAR(20) NOT NULL DEFAULT 'emergency',
    accepted_at   DATETIME NULL DEFAULT NULL,
    status        VARCHAR(20) NULL DEFAULT 'accepted',
    created_at    DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at    DATETIME NULL DEFAULT NULL,
    PRIMARY KEY (assignment_id),
    KEY idx_assignments_report (report_id, report_type),
    KEY idx_assignments_volunteer (volunteer_id, status)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS chat_messages (
    message_id  INT NOT NULL AUTO_INCREMENT,
    report_id   INT NOT NULL,
    report_type VARCHAR(50) NOT NULL DEFAULT 'emergency',
    sender_id   INT NOT NULL,
    receiver_id INT NOT NULL,
    sender_role VARCHAR(20) NULL DEFAULT 'user',
    message     TEXT NOT NULL,
    is_read     TINYINT(1) NOT NULL DEFAULT 0,
    created_at  DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (message_id),
    -- A conversation in order: its listing (oldest first) and its newest message.
    KEY idx_chat_conversation (report_id, report_type, created_at, message_id),
    -- A reader's unread messages of one conversation: the summary's counts, marking read.
    KEY idx_chat_unread (report_id, report_type, receiver_id, is_read),
    -- A user's conversations with their newest time, as sender and as receiver: the summary's
    -- list, read from the index alone.
    KEY idx_chat_sender (sender_id, report_id, report_type, created_at),
    KEY idx_chat_receiver (receiver_id, report_id, report_type, created_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS chat_history (
    chat_id    INT NOT NULL AUTO_INCREMENT,
    user_id    INT NOT NULL,
    question   MEDIUMTEXT NULL,
    answer     MEDIUMTEXT NULL,
    created_at DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (chat_id),
    KEY idx_chat_history_user (user_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS hospitals (
    hospital_id INT NOT NULL AUTO_INCREMENT,
    name        VARCHAR(255) NOT NULL,
    address     VARCHAR(500) NOT NULL DEFAULT '',
    phone       VARCHAR(50) NOT NULL DEFAULT '',
    latitude    DOUBLE NOT NULL DEFAULT 0,
    longitude   DOUBLE NOT NULL DEFAULT 0,
    is_24_hours INT NOT NULL DEFAULT 0,
    is_partner  INT NOT NULL DEFAULT 0,
    rating      DECIMAL(3,2) NULL DEFAULT NULL,
    created_at  DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (hospital_id),
    KEY idx_hospitals_rating (rating)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS hospital_reviews (
    review_id   INT NOT NULL AUTO_INCREMENT,
    hospital_id INT NOT NULL,
    user_id     INT NOT NULL,
    rating      INT NOT NULL,
    comment     TEXT NULL,
    created_at  DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    updated_at  DATETIME NULL DEFAULT NULL,
    PRIMARY KEY (review_id),
    UNIQUE KEY uq_hospital_reviews_hospital_user (hospital_id, user_id),
    KEY idx_hospital_reviews_user (user_id),
    -- a hospital's newest reviews, read backwards (created_at, then review_id) without a sort
    KEY idx_hospital_reviews_hospital_created (hospital_id, created_at),
    -- a hospital's average and star counts from the index alone
    KEY idx_hospital_reviews_hospital_rating (hospital_id, rating)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS volunteer_training (
    training_id      INT NOT NULL AUTO_INCREMENT,
    title            VARCHAR(255) NOT NULL,
    description      TEXT NULL,
    content          MEDIUMTEXT NULL,
    video_url        VARCHAR(500) NULL,
    passing_score    INT NULL DEFAULT 70,
    duration_minutes INT NULL,
    is_active        TINYINT(1) NOT NULL DEFAULT 1,
    created_at       DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (training_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

CREATE TABLE IF NOT EXISTS volunteer_quiz_results (
    result_id       INT NOT NULL AUTO_INCREMENT,
    volunteer_id    INT NOT NULL,
    training_id     INT NOT NULL,
    score           INT NOT NULL DEFAULT 0,
    total_questions INT NOT NULL DEFAULT 0,
    is_passed       TINYINT(1) NOT NULL DEFAULT 0,
    approval_status VARCHAR(20) NOT NULL DEFAULT 'pending',
    approved_at     DATETIME NULL DEFAULT NULL,
    approved_by     INT NULL DEFAULT NULL,
    attempt_number  INT NOT NULL DEFAULT 1,
    completed_at    DATETIME NOT NULL DEFAULT CURRENT_TIMESTAMP,
    PRIMARY KEY (result_id),
    KEY idx_quiz_volunteer (volunteer_id, training_id),
    KEY idx_quiz_pending (approval_status, training_id)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci;

-- The three courses a volunteer takes. INSERT IGNORE keeps rows an operator has edited.
INSERT IGNORE INTO volunteer_training
    (training_id, title, description, content, video_url, passing_score, duration_minutes, is_active)
VALUES
(1,
 'การปฐมพยาบาลสัตว์เบื้องต้น',
 'ประเมินอาการสัตว์บาดเจ็บ ห้ามเลือด และดูแลเบื้องต้นก่อนส่งถึงมือสัตวแพทย์',
 'ก่อนเข้าใกล้ ให้ดูความปลอดภัยรอบตัวก่อนเสมอ ทั้งรถที่สัญจรและท่าทีของสัตว์ จากนั้นตรวจการหายใจ การเต้นของหัวใจ และการเสียเลือด หากมีเลือดออกให้ใช้ผ้าสะอาดกดแผลไว้ให้แน่นอย่างน้อยห้านาทีโดยไม่เปิดดู ถ้ามีกระดูกหักอย่าพยายามดัด ให้ประคองส่วนนั้นให้อยู่นิ่ง ห้ามให้อาหาร น้ำ หรือยาของคนแก่สัตว์ ให้สัตว์อบอุ่นด้วยผ้าห่ม พูดกับสัตว์ด้วยเสียงเบา และจดเวลาที่พบ อาการที่เห็น และสิ่งที่ทำไปแล้ว เพื่อแจ้งสัตวแพทย์เมื่อถึงโรงพยาบาล',
 NULL, 70, 45, 1),
(2,
 'การจับบังคับและเคลื่อนย้ายสัตว์อย่างปลอดภัย',
 'วิธีเข้าหา จับ และขนย้ายสัตว์ที่ตกใจหรือเจ็บปวด โดยไม่ให้ทั้งคนและสัตว์บาดเจ็บเพิ่ม',
 'สัตว์ที่เจ็บปวดอาจกัดหรือข่วนได้แม้จะเชื่องมาก่อน ให้เข้าหาจากด้านข้างอย่างช้า ๆ ไม่จ้องตา สวมถุงมือหนาทุกครั้ง สำหรับสุนัขให้ทำตะกร้อครอบปากชั่วคราวด้วยผ้าหากสัตว์ไม่มีปัญหาการหายใจ สำหรับแมวให้ใช้ผ้าขนหนูห่อตัว การยกให้ประคองทั้งช่วงอกและสะโพกพร้อมกัน สัตว์ที่อาจบาดเจ็บที่กระดูกสันหลังให้วางบนแผ่นกระดานหรือผ้าที่ตึงแล้วยกโดยมีคนช่วย ใช้กรงหรือกล่องที่มีช่องระบายอากาศ ยึดกรงให้แน่นในรถ ขับอย่างนุ่มนวล และโทรแจ้งโรงพยาบาลล่วงหน้า',
 NULL, 70, 60, 1),
(3,
 'การเก็บซากสัตว์และสุขอนามัย',
 'การเก็บและส่งต่อซากสัตว์อย่างถูกสุขลักษณะ ป้องกันโรคติดต่อ และเคารพผู้แจ้ง',
 'ก่อนเก็บซากให้สวมถุงมือยาง หน้ากากอนามัย และรองเท้าปิดมิดชิด กั้นพื้นที่หากอยู่บนถนนที่มีรถผ่าน ถ่ายภาพจุดที่พบไว้เป็นหลักฐาน ห้ามจับซากด้วยมือเปล่าโดยเด็ดขาด โดยเฉพาะเมื่อสงสัยโรคพิษสุนัขบ้า ให้ใช้ถุงพลาสติกหนาสองชั้นบรรจุ มัดปากถุงให้แน่น แล้วนำส่งจุดรับซากหรือหน่วยงานท้องถิ่นที่รับผิดชอบ เสร็จแล้วฉีดน้ำยาฆ่าเชื้อบริเวณที่พบและอุปกรณ์ทุกชิ้น ล้างมือด้วยสบู่ให้สะอาด และหากถูกกัดหรือข่วนจากสัตว์ที่ตายผิดปกติ ให้พบแพทย์ทันที',
 NULL, 70, 40, 1);

-- Indexes of the administrators' oversight reads. Created here for installations that
-- predate them as well (CREATE INDEX IF NOT EXISTS leaves existing ones alone). Besides
-- these, one user's history reads idx_emergency_user, the report page's monthly series
-- idx_emergency_created, the missions of the report page and of the performance review
-- idx_assignments_volunteer, their ratings idx_volunteer_reviews_volunteer (a table the
-- service creates) and the passed courses idx_quiz_volunteer.
-- The user list, newest first, of everyone and by role:
CREATE INDEX IF NOT EXISTS idx_users_created ON users (created_at);
CREATE INDEX IF NOT EXISTS idx_users_role_created ON users (role, created_at);
-- The report page: animals, injury types and severities counted from an index scan each,
-- and the deceased reports of the last six months.
CREATE INDEX IF NOT EXISTS idx_emergency_animal ON emergency_reports (animal_type);
CREATE INDEX IF NOT EXISTS idx_emergency_injury ON emergency_reports (injury_type);
CREATE INDEX IF NOT EXISTS idx_emergency_severity ON emergency_reports (severity_level);
CREATE INDEX IF NOT EXISTS idx_deceased_animal ON deceased_reports (animal_type);
CREATE INDEX IF NOT EXISTS idx_deceased_created ON deceased_reports (created_at);
-- Indexes of the administrators' dashboards and case lists (as statements of their own, so
-- that installations whose tables predate them get them too):
--   (status, created_at): the case list filtered by status, newest first, and the counts by status;
--   deceased created_at: the case list and the daily counts of deceased reports;
--   injury_type, (animal_type, severity_level): the injury-type and animal-type figures of the
--   overview, read from the index alone; deceased animal_type: its deceased count per type.
-- The service's own case_tracking carries idx_case_tracking_current (is_current, status,
-- created_at) for the counts of current timeline entries.
CREATE INDEX IF NOT EXISTS idx_emergency_status_created ON emergency_reports (status, created_at);
CREATE INDEX IF NOT EXISTS idx_emergency_animal_severity ON emergency_reports (animal_type, severity_level);
CREATE INDEX IF NOT EXISTS idx_deceased_status_created ON deceased_reports (status, created_at);
