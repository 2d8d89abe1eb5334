-- Seed data for bench/admin_oversight.sh: an installation with a working history.
--
--   20,000 users (5,000 of them volunteers, one administrator, 1,000 with a NULL role)
--    5,000 volunteer records (4,000 approved, 700 pending, 300 rejected; 30 % online)
--  100,000 emergency reports over the last 400 days, 70 % of them taken by a volunteer
--   20,000 deceased reports over the same days, 60 % taken
--  ~95,000 case assignments (a second one for every tenth taken emergency case)
--  ~40,000 volunteer reviews (ratings 0 to 5), 12,000 training results, 3,000 shares
--  120,000 timeline entries (the current one of each report), 200,000 notifications
--
-- Runs on a database loaded with db/schema.sql after the service has started once (the
-- service creates its own tables then). Uses MariaDB's sequence tables (seq_1_to_N);
-- values are spread with deterministic arithmetic, so every run seeds the same rows.
-- The administrator's session token is SHA2('bench-admin-token', 256); the service keeps
-- the SHA-256 of a token, so session_tokens gets the hash of that.
SET NAMES utf8mb4;

-- ---- accounts --------------------------------------------------------------------------
-- Users 1..20000 of this seed: the first 5,000 are the volunteers, the last one is the
-- administrator; every twentieth other account has a NULL role. Creation times run back
-- two years, two accounts a second apart at most, so some share a second.
INSERT INTO users (username, full_name, email, phone, password_hash, role, profile_image, is_verified, created_at)
SELECT CONCAT('bench_adm_', seq), CONCAT('ผู้ใช้ทดสอบ ', seq), CONCAT('bench_adm_', seq, '@example.test'),
       IF(seq % 97 = 0, NULL, CONCAT('08', LPAD(seq, 8, '0'))), 'not-a-password-hash',
       CASE WHEN seq = 20000 THEN 'admin' WHEN seq <= 5000 THEN 'volunteer' WHEN seq % 20 = 0 THEN NULL
            ELSE 'user' END,
       IF(seq % 3 = 0, CONCAT('/uploads/profile_', seq, '.jpg'), NULL), seq % 2,
       NOW() - INTERVAL 730 DAY + INTERVAL (seq DIV 2) * 3153 SECOND
FROM seq_1_to_20000;

SELECT MIN(user_id) INTO @u0 FROM users WHERE username LIKE 'bench\_adm\_%';
SELECT user_id INTO @admin FROM users WHERE username = 'bench_adm_20000';

INSERT INTO session_tokens (token_hash, user_id, issued_at, expires_at)
VALUES (SHA2(SHA2('bench-admin-token', 256), 256), @admin, UTC_TIMESTAMP(), UTC_TIMESTAMP() + INTERVAL 30 DAY);

INSERT INTO volunteers (user_id, tier_level, is_approved, application_status, is_online, working_area,
                        experience_years, can_emergency, can_body_retrieval, total_missions, created_at)
SELECT @u0 + seq - 1, ELT(1 + seq % 3, 'basic', 'operational', 'expert'), seq <= 4000,
       CASE WHEN seq <= 4000 THEN 'approved' WHEN seq <= 4700 THEN 'pending' ELSE 'rejected' END,
       seq <= 4000 AND seq % 10 < 3, IF(seq % 50 = 0, NULL, ELT(1 + seq % 5, 'เชียงใหม่', 'ลำปาง', 'น่าน', 'แพร่', 'กรุงเทพมหานคร')),
       seq % 8, 1, seq % 2, 0, NOW() - INTERVAL 700 DAY + INTERVAL (seq DIV 2) * 12000 SECOND
FROM seq_1_to_5000;

SELECT MIN(volunteer_id) INTO @v0 FROM volunteers WHERE user_id >= @u0;

-- ---- reports ---------------------------------------------------------------------------
-- 250 emergency reports a day back 400 days. Reports seq % 10 < 7 are taken by one of the
-- 4,000 approved volunteers; their status moves along with seq.
INSERT INTO emergency_reports (user_id, case_code, animal_type, injury_type, injury_description, severity_level,
                               location_lat, location_lng, location_address, province, image_url, is_anonymous,
                               status, assigned_volunteer_id, created_at, updated_at)
SELECT @u0 + 5000 + (seq * 7919) % 14999,
       IF(seq % 1000 = 0, NULL, CONCAT('SOS-B', LPAD(seq, 7, '0'))),
       ELT(1 + (seq * 31) % 12, 'สุนัข', 'แมว', 'นก', 'กระรอก', 'งู', 'เต่า', 'ลิง', 'กระต่าย', 'วัว', 'สุนัข', 'แมว', ''),
       ELT(1 + (seq * 17) % 14, 'ถูกรถชน', 'บาดเจ็บที่ขา', 'ป่วย', 'แผลเปิด', 'ติดกับดัก', 'ขาดอาหาร', 'ถูกทำร้าย',
           'ตกจากที่สูง', 'ผิวหนัง', 'ตา', ' ถูกรถชน ', 'อื่นๆ', '', 'ถูกรถชน'),
       'พบสัตว์บาดเจ็บริมถนน ต้องการความช่วยเหลือ',
       ELT(1 + (seq * 13) % 16, 'low', 'medium', 'high', 'critical', 'HIGH ', 'ด่วน', 'วิกฤต', 'ปกติ', 'moderate',
           'urgent', 'เล็กน้อย', 'ปานกลาง', 'medium', 'high', 'ไม่ทราบ', ''),
       13.7 + (seq % 1000) / 10000, 100.5 + (seq % 997) / 10000,
       CONCAT('ถนนทดสอบ ซอย ', seq % 200), ELT(1 + seq % 5, 'เชียงใหม่', 'ลำปาง', 'น่าน', 'แพร่', 'กรุงเทพมหานคร'),
       '', 0,
       IF(seq % 10 < 7, ELT(1 + seq % 6, 'accepted', 'arriving', 'arrived', 'in_progress', 'completed', 'completed'),
          'pending'),
       IF(seq % 10 < 7, @v0 + (seq * 104729) % 4000, NULL),
       NOW() - INTERVAL 400 DAY + INTERVAL seq * 345 SECOND,
       NOW() - INTERVAL 400 DAY + INTERVAL seq * 345 + 1800 SECOND
FROM seq_1_to_100000;

INSERT INTO deceased_reports (user_id, animal_type, location_lat, location_lng, location_address, province, image_url,
                              notes, status, assigned_volunteer_id, created_at, updated_at)
SELECT @u0 + 5000 + (seq * 6007) % 14999,
       IF(seq % 40 = 0, NULL, ELT(1 + (seq * 7) % 8, 'สุนัข', 'แมว', 'นก', 'งู', 'ลิง', 'วัว', 'สุนัข', '')),
       13.7 + (seq % 1000) / 10000, 100.5 + (seq % 997) / 10000, CONCAT('ถนนทดสอบ ซอย ', seq % 200), NULL, '',
       'พบซากสัตว์', IF(seq % 10 < 6, ELT(1 + seq % 5, 'assigned', 'arriving', 'arrived', 'collected', 'completed'),
                        'pending'),
       IF(seq % 10 < 6, @v0 + (seq * 7411) % 4000, NULL),
       NOW() - INTERVAL 400 DAY + INTERVAL seq * 1728 SECOND,
       NOW() - INTERVAL 400 DAY + INTERVAL seq * 1728 + 3600 SECOND
FROM seq_1_to_20000;

-- ---- assignments, reviews, training, shares ---------------------------------------------
-- One assignment per taken report with the report's status; every tenth taken emergency
-- case also has an earlier one of another volunteer that was given up ("accepted").
INSERT INTO case_assignments (report_id, volunteer_id, report_type, accepted_at, status, created_at, updated_at)
SELECT report_id, assigned_volunteer_id, 'emergency', created_at, status, created_at, updated_at
FROM emergency_reports WHERE assigned_volunteer_id IS NOT NULL;
INSERT INTO case_assignments (report_id, volunteer_id, report_type, accepted_at, status, created_at, updated_at)
SELECT report_id, @v0 + (assigned_volunteer_id - @v0 + 1) % 4000, 'emergency', created_at, 'accepted', created_at,
       created_at + INTERVAL 10 MINUTE
FROM emergency_reports WHERE assigned_volunteer_id IS NOT NULL AND report_id % 10 = 3;
INSERT INTO case_assignments (report_id, volunteer_id, report_type, accepted_at, status, created_at, updated_at)
SELECT report_id, assigned_volunteer_id, 'deceased', created_at, status, created_at, updated_at
FROM deceased_reports WHERE assigned_volunteer_id IS NOT NULL;

-- The reporter rates most finished cases; a few ratings are 0.
INSERT INTO volunteer_reviews (assignment_id, user_id, volunteer_id, rating, comment, created_at, updated_at)
SELECT report_id, user_id, assigned_volunteer_id, IF(report_id % 53 = 0, 0, 1 + (report_id * 7) % 5), 'ขอบคุณมาก',
       updated_at, updated_at
FROM emergency_reports WHERE status = 'completed' AND report_id % 4 <> 0;
INSERT IGNORE INTO volunteer_reviews (assignment_id, user_id, volunteer_id, rating, comment, created_at, updated_at)
SELECT report_id, user_id, assigned_volunteer_id, 1 + (report_id * 3) % 5, '', updated_at, updated_at
FROM deceased_reports WHERE status IN ('completed', 'collected');

INSERT INTO volunteer_quiz_results (volunteer_id, training_id, score, total_questions, is_passed, approval_status,
                                    attempt_number, completed_at)
SELECT @v0 + (seq - 1) % 5000, 1 + (seq - 1) DIV 5000 % 3, 7 + seq % 4, 10, 1,
       ELT(1 + seq % 4, 'approved', 'approved', 'pending', 'rejected'), 1 + (seq - 1) DIV 15000,
       NOW() - INTERVAL seq MINUTE
FROM seq_1_to_12000;

INSERT INTO shared_cases (user_id, report_id, report_type, share_platform, share_url, share_title, is_fundraising,
                          fundraising_goal, fundraising_bank_account, created_at, is_approved, approved_by, approved_at)
SELECT @u0 + 5000 + seq, seq * 30, 'emergency', ELT(1 + seq % 3, 'line', 'facebook', 'x'),
       CONCAT('https://pawlert.app/case/', seq * 30), 'ช่วยน้องด้วย', seq % 2, IF(seq % 2, 1000 + seq * 10.5, NULL),
       IF(seq % 2, '123-4-56789-0', NULL), NOW() - INTERVAL seq HOUR, seq % 4 = 1, IF(seq % 4 = 1, @admin, NULL),
       IF(seq % 4 = 1, NOW() - INTERVAL seq HOUR, NULL)
FROM seq_1_to_3000;

-- ---- timeline and notifications -----------------------------------------------------------
INSERT INTO case_tracking (report_id, report_type, status, status_description, status_order, is_current, created_by,
                           created_at)
SELECT report_id, 'emergency', status, 'สถานะล่าสุด', 1, 1, IF(status = 'pending', 'user', 'volunteer'), updated_at
FROM emergency_reports;
INSERT INTO case_tracking (report_id, report_type, status, status_description, status_order, is_current, created_by,
                           created_at)
SELECT report_id, 'deceased', status, 'สถานะล่าสุด', 1, 1, IF(status = 'pending', 'user', 'volunteer'), updated_at
FROM deceased_reports;

INSERT INTO notifications (user_id, title, message, is_read, notification_type, reference_id, created_at)
SELECT @u0 + (seq * 7) % 20000, 'มีเคสใหม่', 'มีการแจ้งเหตุใหม่ในพื้นที่ของคุณ', seq % 3 = 0,
       ELT(1 + seq % 3, 'system', 'fundraising', 'approval'), seq % 100000, NOW() - INTERVAL seq * 150 SECOND
FROM seq_1_to_200000;

ANALYZE TABLE users, volunteers, emergency_reports, deceased_reports, case_assignments, volunteer_reviews,
    volunteer_quiz_results, shared_cases, case_tracking, notifications;
