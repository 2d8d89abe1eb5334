-- Seed data for the administrators' routes (bench/admin.sh): 25,000 users (20,000 reporters,
-- 5,000 volunteer accounts), 5,000 volunteers, 100,000 emergency reports, 20,000 deceased
-- reports with their timelines (about 230,000 entries), assignments, 40,000 volunteer
-- reviews, 3,000 shares (a third of them fundraising requests), 7,500 training results and
-- 200,000 notifications.
--
-- Self-contained: it needs db/schema.sql and the service's own tables (start the service once
-- on the database first: it creates them), nothing else. Every seeded account's username
-- starts with "bench_admin_". Reports spread over the 400 days before now, newest about a
-- minute old, so every dashboard window (today, the last seven days, six months) holds rows.
-- Uses MariaDB's sequence tables (seq_1_to_N).
SET NAMES utf8mb4;
SET @now = NOW();

INSERT INTO users (username, full_name, email, phone, password_hash, role, is_verified, created_at)
SELECT CONCAT('bench_admin_u', seq), CONCAT('ผู้แจ้งทดสอบ ', seq), CONCAT('bench_admin_u', seq, '@example.test'),
       CONCAT('08', LPAD(seq, 8, '0')), 'not-a-password-hash', 'user', seq % 2,
       @now - INTERVAL (seq * 1700) SECOND
FROM seq_1_to_20000;
SELECT MIN(user_id) INTO @u0 FROM users WHERE username LIKE 'bench\_admin\_u%';

INSERT INTO users (username, full_name, email, phone, password_hash, role, is_verified, created_at)
SELECT CONCAT('bench_admin_v', seq), CONCAT('อาสาทดสอบ ', seq), CONCAT('bench_admin_v', seq, '@example.test'),
       CONCAT('09', LPAD(seq, 8, '0')), 'not-a-password-hash', 'volunteer', 1,
       @now - INTERVAL (seq * 6900) SECOND
FROM seq_1_to_5000;
SELECT MIN(user_id) INTO @vu0 FROM users WHERE username LIKE 'bench\_admin\_v%';

-- 70% approved, 20% pending, 10% rejected; the approved ones have the low numbers.
INSERT INTO volunteers (user_id, tier_level, is_approved, application_status, rejection_reason, is_online,
                        working_area, experience_years, can_emergency, can_body_retrieval, total_missions,
                        avg_rating, created_at)
SELECT @vu0 + seq - 1, ELT(1 + seq % 3, 'basic', 'operational', 'expert'), seq <= 3500,
       IF(seq <= 3500, 'approved', IF(seq <= 4500, 'pending', 'rejected')),
       IF(seq > 4500, 'เอกสารไม่ครบ', NULL), seq % 3 = 0,
       ELT(1 + seq % 5, 'กรุงเทพมหานคร', 'เชียงใหม่', 'ขอนแก่น', 'ภูเก็ต', 'ชลบุรี'), seq % 10, 1, seq % 2, 0, 0,
       @now - INTERVAL (seq * 6900) SECOND
FROM seq_1_to_5000;
SELECT MIN(volunteer_id) INTO @v0 FROM volunteers WHERE user_id >= @vu0;

-- One report every 345 seconds going back 400 days. Statuses: 10% pending (unassigned),
-- then accepted, arriving, arrived, in_progress, and 60% completed; assigned reports go to
-- the 3,500 approved volunteers. 1% have no stored case code, 2% no animal or injury type.
INSERT INTO emergency_reports (user_id, case_code, animal_type, injury_type, injury_description, severity_level,
                               location_lat, location_lng, location_address, province, image_url, is_anonymous,
                               status, assigned_volunteer_id, created_at, updated_at)
SELECT @u0 + seq % 20000,
       IF(seq % 100 = 0, NULL, CONCAT('SOS-B', LPAD(seq, 6, '0'))),
       IF(seq % 50 = 0, NULL, ELT(1 + seq % 6, 'สุนัข', 'แมว', 'นก', 'กระรอก', 'เต่า', 'งู')),
       IF(seq % 50 = 1, NULL,
          ELT(1 + seq % 8, 'ถูกรถชน', 'บาดเจ็บที่ขา', 'ป่วย', 'ติดกับดัก', 'ถูกทำร้าย', 'ขาดอาหาร', 'ติดเชื้อ',
              'ตกจากที่สูง')),
       'พบสัตว์บาดเจ็บริมถนน ต้องการความช่วยเหลือเร่งด่วน',
       ELT(1 + seq % 7, 'low', 'medium', 'high', 'critical', 'วิกฤต', 'ปกติ', 'ด่วนมาก'),
       13.5 + (seq % 1000) / 1000, 100.3 + (seq % 997) / 1000,
       CONCAT('ถนนทดสอบ ซอย ', seq % 300), ELT(1 + seq % 5, 'กรุงเทพมหานคร', 'เชียงใหม่', 'ขอนแก่น', 'ภูเก็ต', 'ชลบุรี'),
       CONCAT('/uploads/report_', seq, '.jpg'), seq % 10 = 0,
       ELT(1 + seq % 20, 'pending', 'pending', 'accepted', 'accepted', 'arriving', 'arrived', 'in_progress',
           'in_progress', 'completed', 'completed', 'completed', 'completed', 'completed', 'completed', 'completed',
           'completed', 'completed', 'completed', 'completed', 'completed'),
       IF(seq % 20 < 2, NULL, @v0 + seq % 3500),
       @now - INTERVAL (60 + seq * 345) SECOND, @now - INTERVAL (seq * 345) SECOND
FROM seq_1_to_100000;
SELECT MIN(report_id) INTO @e0 FROM emergency_reports WHERE case_code = 'SOS-B000001';

-- One every 1,725 seconds over the same 400 days.
INSERT INTO deceased_reports (user_id, animal_type, location_lat, location_lng, location_address, province, image_url,
                              notes, is_anonymous, status, assigned_volunteer_id, created_at, updated_at)
SELECT @u0 + (seq * 7) % 20000,
       IF(seq % 40 = 0, NULL, ELT(1 + seq % 4, 'สุนัข', 'แมว', 'นก', 'อื่นๆ')),
       13.5 + (seq % 1000) / 1000, 100.3 + (seq % 997) / 1000, CONCAT('ซอยทดสอบ ', seq % 200),
       ELT(1 + seq % 5, 'กรุงเทพมหานคร', 'เชียงใหม่', 'ขอนแก่น', 'ภูเก็ต', 'ชลบุรี'),
       CONCAT('/uploads/body-retrieval/deceased_', seq, '.jpg'), 'พบซากริมถนน', 0,
       ELT(1 + seq % 10, 'pending', 'assigned', 'accepted', 'arriving', 'arrived', 'collected', 'completed',
           'completed', 'completed', 'completed'),
       IF(seq % 10 = 0, NULL, @v0 + (seq * 3) % 3500),
       @now - INTERVAL (90 + seq * 1725) SECOND, @now - INTERVAL (seq * 1725) SECOND
FROM seq_1_to_20000;
SELECT MIN(report_id) INTO @d0 FROM deceased_reports WHERE image_url = '/uploads/body-retrieval/deceased_1.jpg';

-- Timelines: the first entry "pending", then the report's own status as the current entry.
INSERT INTO case_tracking (report_id, report_type, status, status_description, status_order, is_current, created_by,
                           created_at)
SELECT report_id, 'emergency', 'pending', 'รอการรับเรื่อง', 1, status = 'pending', 'user', created_at
FROM emergency_reports WHERE report_id >= @e0;
INSERT INTO case_tracking (report_id, report_type, status, status_description, status_order, is_current, created_by,
                           created_at)
SELECT report_id, 'emergency', status, status, 2, TRUE, 'volunteer', updated_at
FROM emergency_reports WHERE report_id >= @e0 AND status <> 'pending';
INSERT INTO case_tracking (report_id, report_type, status, status_description, status_order, is_current, created_by,
                           created_at)
SELECT report_id, 'deceased', 'pending', 'รอการรับเรื่อง', 1, status = 'pending', 'user', created_at
FROM deceased_reports WHERE report_id >= @d0;
INSERT INTO case_tracking (report_id, report_type, status, status_description, status_order, is_current, created_by,
                           created_at)
SELECT report_id, 'deceased', status, status, 2, TRUE, 'volunteer', updated_at
FROM deceased_reports WHERE report_id >= @d0 AND status <> 'pending';

INSERT INTO case_assignments (report_id, volunteer_id, report_type, accepted_at, status, created_at, updated_at)
SELECT report_id, assigned_volunteer_id, 'emergency', created_at + INTERVAL 5 MINUTE, status,
       created_at + INTERVAL 5 MINUTE, updated_at
FROM emergency_reports WHERE report_id >= @e0 AND assigned_volunteer_id IS NOT NULL;

-- Reviews of two thirds of the completed emergency cases, ratings 1 to 5.
INSERT INTO volunteer_reviews (assignment_id, user_id, volunteer_id, rating, comment, created_at, updated_at)
SELECT report_id, user_id, assigned_volunteer_id, 1 + report_id % 5, IF(report_id % 4 = 0, NULL, 'ขอบคุณมากครับ'),
       updated_at + INTERVAL 1 HOUR, updated_at + INTERVAL 1 HOUR
FROM emergency_reports WHERE report_id >= @e0 AND status = 'completed' AND report_id % 3 <> 0;

-- Shares of the newest 3,000 emergency reports; every third asks for a fundraiser, half of
-- those approved.
INSERT INTO shared_cases (user_id, report_id, report_type, share_platform, share_url, share_title, share_description,
                          share_image_url, is_fundraising, fundraising_goal, fundraising_bank_account, created_at,
                          is_approved, approved_by, approved_at)
SELECT user_id, report_id, 'emergency', 'facebook', CONCAT('https://pawlert.app/case/emergency/', report_id),
       CONCAT('🐾 ช่วยเหลือสัตว์ฉุกเฉิน - เคส #', report_id), 'พบสัตว์ กรุณาช่วยเหลือด้วย', image_url,
       report_id % 3 = 0, IF(report_id % 3 = 0, 5000, 0), IF(report_id % 3 = 0, '123-4-56789-0', ''),
       created_at + INTERVAL 10 MINUTE, report_id % 6 = 0, NULL, IF(report_id % 6 = 0, created_at + INTERVAL 1 DAY, NULL)
FROM emergency_reports WHERE report_id >= @e0 ORDER BY report_id DESC LIMIT 3000;

-- Training: every approved and pending volunteer took course 1, a third also course 2.
INSERT INTO volunteer_quiz_results (volunteer_id, training_id, score, total_questions, is_passed, approval_status,
                                    attempt_number, completed_at)
SELECT volunteer_id, 1, 8, 10, 1, IF(application_status = 'approved', 'approved', 'pending'), 1,
       created_at + INTERVAL 1 DAY
FROM volunteers WHERE volunteer_id >= @v0 AND application_status <> 'rejected';
INSERT INTO volunteer_quiz_results (volunteer_id, training_id, score, total_questions, is_passed, approval_status,
                                    attempt_number, completed_at)
SELECT volunteer_id, 2, 6, 10, 0, 'pending', 1, created_at + INTERVAL 2 DAY
FROM volunteers WHERE volunteer_id >= @v0 AND volunteer_id % 3 = 0;

-- 200,000 notifications: eight for each reporter and each volunteer account.
INSERT INTO notifications (user_id, title, message, is_read, notification_type, reference_id, created_at)
SELECT IF(seq % 5 = 0, @vu0 + seq % 5000, @u0 + seq % 20000), '🚨 มีเหตุฉุกเฉินใหม่', 'มีเหตุฉุกเฉินใหม่รอรับงาน',
       seq % 3 = 0, IF(seq % 97 = 0, 'fundraising', 'system'), @e0 + seq % 100000,
       @now - INTERVAL (seq * 172) SECOND
FROM seq_1_to_200000;

ANALYZE TABLE users, volunteers, emergency_reports, deceased_reports, case_tracking, case_assignments,
    volunteer_reviews, shared_cases, volunteer_quiz_results, notifications;
