-- Seed data for bench/cases.sh: 1,000 users, 20 approved volunteers
-- among them, 10,000 emergency reports (all assigned, 2-4 timeline entries each, the last
-- one current) and 100,000 notifications (100 per user).
--
-- Runs after the service has created its tables at start-up. Uses MariaDB's sequence tables
-- (seq_1_to_N). The users' password is stored in clear ('bench-password'): their first login
-- through the API, which the script makes for each to get a session token, stores its hash.
SET NAMES utf8mb4;
SET @now = NOW();

INSERT INTO users (username, full_name, email, phone, password_hash, role, is_verified)
SELECT CONCAT('bench_case_', seq), CONCAT('ผู้ใช้ทดสอบ ', seq), CONCAT('bench_case_', seq, '@example.test'),
       CONCAT('08', LPAD(seq, 8, '0')), 'bench-password', 'user', 1
FROM seq_1_to_1000;

SELECT MIN(user_id) INTO @u0 FROM users WHERE username LIKE 'bench\_case\_%';

INSERT INTO volunteers (user_id, tier_level, is_approved, application_status, is_online, working_area,
                        can_emergency, can_body_retrieval, total_missions)
SELECT @u0 + seq - 1, 'basic', 1, 'approved', seq % 2, 'กรุงเทพมหานคร', 1, 1, seq * 3
FROM seq_1_to_20;

SELECT MIN(volunteer_id) INTO @v0 FROM volunteers WHERE user_id >= @u0;

-- 25 reports a day, going back 400 days from yesterday: none is dated today, so the
-- daily case number of new reports starts at 1.
INSERT INTO emergency_reports (user_id, case_code, animal_type, injury_type, injury_description, severity_level,
                               location_lat, location_lng, location_address, province, image_url, is_anonymous,
                               status, assigned_volunteer_id, created_at, updated_at)
SELECT @u0 + (seq % 1000),
       CONCAT('SOS-', DATE_FORMAT(CURDATE() - INTERVAL (1 + (seq - 1) DIV 25) DAY, '%Y%m%d'), '-',
              LPAD((seq - 1) % 25 + 1, 4, '0')),
       ELT(1 + seq % 4, 'สุนัข', 'แมว', 'นก', 'อื่นๆ'),
       ELT(1 + seq % 3, 'ถูกรถชน', 'บาดเจ็บที่ขา', 'ป่วย'),
       'พบสัตว์บาดเจ็บริมถนน ต้องการความช่วยเหลือเร่งด่วน',
       ELT(1 + seq % 4, 'low', 'medium', 'high', 'critical'),
       13.7 + (seq % 1000) / 10000, 100.5 + (seq % 997) / 10000,
       CONCAT('ถนนทดสอบ ซอย ', seq % 200), 'กรุงเทพมหานคร',
       CONCAT('/uploads/report_', @u0 + (seq % 1000), '_', 1700000000 + seq, '.jpg'), 0,
       'in_progress', @v0 + (seq % 20),
       CURDATE() - INTERVAL (1 + (seq - 1) DIV 25) DAY + INTERVAL ((seq - 1) % 25) * 37 MINUTE,
       CURDATE() - INTERVAL (1 + (seq - 1) DIV 25) DAY + INTERVAL ((seq - 1) % 25) * 37 + 20 MINUTE
FROM seq_1_to_10000;

-- 2 to 4 timeline entries a report, in order; the last one is current.
INSERT INTO case_tracking (report_id, report_type, status, status_description, status_order, is_current,
                           created_by, created_at)
SELECT r.report_id, 'emergency',
       ELT(s.seq, 'pending', 'accepted', 'on_the_way', 'in_progress'),
       ELT(s.seq, 'รอการรับเรื่อง', 'อาสารับเคสแล้ว', 'อาสากำลังเดินทาง', 'กำลังให้ความช่วยเหลือ'),
       s.seq, s.seq = 2 + r.report_id % 3, IF(s.seq = 1, 'user', 'volunteer'),
       r.created_at + INTERVAL s.seq * 5 MINUTE
FROM emergency_reports r JOIN seq_1_to_4 s ON s.seq <= 2 + r.report_id % 3
WHERE r.assigned_volunteer_id IS NOT NULL
ORDER BY r.report_id, s.seq;

-- 100 notifications per user, one every ~7 minutes going back.
INSERT INTO notifications (user_id, title, message, is_read, notification_type, reference_id, created_at)
SELECT @u0 + (seq % 1000), '🚨 มีเหตุฉุกเฉินใหม่',
       CONCAT('มีเหตุฉุกเฉินใหม่ SOS-20260101-', LPAD(seq % 10000, 4, '0'), ' รอรับงาน กรุณาตรวจสอบรายละเอียด'),
       seq % 3 = 0, ELT(1 + seq % 3, 'system', 'approval', 'fundraising'), 1 + seq % 10000,
       @now - INTERVAL seq * 7 MINUTE
FROM seq_1_to_100000;

ANALYZE TABLE users, volunteers, emergency_reports, case_tracking, notifications;
