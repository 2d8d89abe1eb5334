-- Seed data for bench/hospitals.sh: 5,000 users, 2,000 hospitals, one of them (the first)
-- with a review from every user (5,000), the others with 0 to 6 reviews each, and every
-- reviewed hospital's stored rating set to the average of its reviews, as the service
-- keeps it. About one hospital in seven has no review and no rating. Uses MariaDB's
-- sequence tables (seq_1_to_N).
SET NAMES utf8mb4;

INSERT INTO users (username, full_name, email, phone, password_hash, role, profile_image)
SELECT CONCAT('bench_hosp_', seq), CONCAT('ผู้ใช้ทดสอบ ', seq), CONCAT('bench_hosp_', seq, '@example.test'),
       CONCAT('08', LPAD(seq, 8, '0')), 'not-a-password-hash', 'user',
       IF(seq % 3 = 0, NULL, CONCAT('/uploads/profile_', seq, '.jpg'))
FROM seq_1_to_5000;
SELECT MIN(user_id) INTO @u0 FROM users WHERE username LIKE 'bench\_hosp\_%';

INSERT INTO hospitals (name, address, phone, latitude, longitude, is_24_hours, is_partner)
SELECT CONCAT('โรงพยาบาลสัตว์ทดสอบ ', seq), CONCAT('ถนนทดสอบ ซอย ', seq % 300, ' กรุงเทพมหานคร'),
       CONCAT('02', LPAD(seq, 7, '0')), 13.6 + (seq % 1000) / 2500, 100.4 + (seq % 997) / 2500,
       seq % 2, IF(seq % 5 = 0, 1, 0)
FROM seq_1_to_2000;
SELECT MIN(hospital_id) INTO @h0 FROM hospitals;

-- The busy hospital: one review per user, two to a minute (pairs share their created_at).
INSERT INTO hospital_reviews (hospital_id, user_id, rating, comment, created_at)
SELECT @h0, @u0 + seq - 1, 1 + (seq * 7) % 5, IF(seq % 4 = 0, NULL, CONCAT('รีวิวทดสอบ ', seq)),
       NOW() - INTERVAL (seq DIV 2) MINUTE
FROM seq_1_to_5000;

-- The others: hospital n has n % 7 reviews.
INSERT INTO hospital_reviews (hospital_id, user_id, rating, comment, created_at)
SELECT h.hospital_id, @u0 + r.seq - 1, 1 + (h.hospital_id + r.seq) % 5, 'ดี',
       NOW() - INTERVAL (h.hospital_id * 10 + r.seq) MINUTE
FROM hospitals h JOIN seq_1_to_6 r ON r.seq <= h.hospital_id % 7
WHERE h.hospital_id > @h0;

UPDATE hospitals h
SET h.rating = (SELECT AVG(hr.rating) FROM hospital_reviews hr WHERE hr.hospital_id = h.hospital_id)
WHERE EXISTS (SELECT 1 FROM hospital_reviews hr WHERE hr.hospital_id = h.hospital_id);
