-- Seed data for bench/chat.sh: 1,000 reporters and 50 approved volunteers, all with session
-- tokens; 5,000 emergency reports, each assigned to a volunteer (100 per volunteer, 5 per
-- reporter); 100,000 conversation messages, 20 per report, alternating between the
-- reporter and the volunteer, three minutes apart, the last four of each unread.
--
-- Runs after the service has created its tables (session_tokens). Uses MariaDB's sequence
-- tables (seq_1_to_N). A user's token is SHA2('bench-token-<user_id>', 256); the service
-- keeps the SHA-256 of the token, so session_tokens gets the hash of that.
SET NAMES utf8mb4;

INSERT INTO users (username, full_name, email, phone, password_hash, role, is_verified, profile_image)
SELECT CONCAT('bench_rep_', seq), CONCAT('ผู้แจ้งทดสอบ ', seq), CONCAT('bench_rep_', seq, '@example.test'),
       CONCAT('08', LPAD(seq, 8, '0')), 'not-a-password-hash', 'user', 1,
       IF(seq % 2 = 0, CONCAT('/uploads/profile_', seq, '.jpg'), NULL)
FROM seq_1_to_1000;

INSERT INTO users (username, full_name, email, phone, password_hash, role, is_verified)
SELECT CONCAT('bench_vol_', seq), CONCAT('อาสาทดสอบ ', seq), CONCAT('bench_vol_', seq, '@example.test'),
       CONCAT('09', LPAD(seq, 8, '0')), 'not-a-password-hash', 'volunteer', 1
FROM seq_1_to_50;

INSERT INTO session_tokens (token_hash, user_id, issued_at, expires_at)
SELECT SHA2(SHA2(CONCAT('bench-token-', user_id), 256), 256), user_id, UTC_TIMESTAMP(),
       UTC_TIMESTAMP() + INTERVAL 30 DAY
FROM users WHERE username LIKE 'bench\_rep\_%' OR username LIKE 'bench\_vol\_%';

SELECT MIN(user_id) INTO @r0 FROM users WHERE username LIKE 'bench\_rep\_%';
SELECT MIN(user_id) INTO @u0 FROM users WHERE username LIKE 'bench\_vol\_%';

INSERT INTO volunteers (user_id, tier_level, is_approved, application_status, is_online, working_area,
                        can_emergency, can_body_retrieval)
SELECT @u0 + seq - 1, 'basic', 1, 'approved', 1, 'กรุงเทพมหานคร', 1, 1
FROM seq_1_to_50;

SELECT MIN(volunteer_id) INTO @v0 FROM volunteers WHERE user_id >= @u0;

-- Report n belongs to reporter (n - 1) % 1000 and volunteer (n - 1) % 50; one an hour,
-- going back from yesterday.
INSERT INTO emergency_reports (user_id, case_code, animal_type, injury_type, severity_level, location_lat,
                               location_lng, location_address, province, is_anonymous, status,
                               assigned_volunteer_id, created_at)
SELECT @r0 + (seq - 1) % 1000, CONCAT('SOS-BENCH-', LPAD(seq, 5, '0')), 'สุนัข', 'ถูกรถชน', 'high',
       13.7 + (seq % 1000) / 10000, 100.5 + (seq % 997) / 10000, CONCAT('ถนนทดสอบ ซอย ', seq % 200),
       'กรุงเทพมหานคร', 0, 'in_progress', @v0 + (seq - 1) % 50,
       CURDATE() - INTERVAL seq HOUR
FROM seq_1_to_5000;

INSERT INTO chat_messages (report_id, report_type, sender_id, sender_role, receiver_id, message, is_read,
                           created_at)
SELECT r.report_id, 'emergency',
       IF(s.seq % 2 = 1, r.user_id, v.user_id), IF(s.seq % 2 = 1, 'user', 'volunteer'),
       IF(s.seq % 2 = 1, v.user_id, r.user_id),
       CONCAT('ข้อความที่ ', s.seq, ' ของเคส ', r.case_code, ': อาการสัตว์ดีขึ้น กำลังเดินทางไปโรงพยาบาล'),
       s.seq <= 16, r.created_at + INTERVAL s.seq * 3 MINUTE
FROM emergency_reports r
JOIN volunteers v ON v.volunteer_id = r.assigned_volunteer_id
JOIN seq_1_to_20 s
WHERE r.case_code LIKE 'SOS-BENCH-%'
ORDER BY r.report_id, s.seq;

ANALYZE TABLE users, session_tokens, volunteers, emergency_reports, chat_messages;
