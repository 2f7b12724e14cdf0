-- Demo campaigns for the advertisement server. Dates are relative to the day the
-- server is started and the weekday flags to that day's weekday, so that on any
-- day some campaigns are due and some are not. The texts live in
-- data/ads/campaigns.sql, the popup pictures in data/ads/kep-<AZON>.jpg.
-- DAYOFWEEK: 1 = Sunday ... 7 = Saturday.

SET @today = CURRENT_DATE;
SET @dow = DAYOFWEEK(@today);

INSERT INTO tbl_Hdetes_sum
  (AZON, DATKEZD, DATVEG, NAPIMEGJKEZDTIME, NAPIMEGJVEGETIME, TIP,
   VASARNAP, HETFO, KEDD, SZERDA, CSUTORTOK, PENTEK, SZOMBAT,
   HATRALEVOKLIKK, MEGJELENITVE, KLIKKELVE)
VALUES
  -- Banners (TIP 1). Due all day, every day:
  (1, @today - INTERVAL 30 DAY, @today + INTERVAL 365 DAY, '00:00:00', '23:59:59', 1,
   1, 1, 1, 1, 1, 1, 1, 500, 0, 0),
  (2, @today - INTERVAL 30 DAY, @today + INTERVAL 365 DAY, '00:00:00', '23:59:59', 1,
   1, 1, 1, 1, 1, 1, 1, 200, 0, 0),
  (3, @today - INTERVAL 7 DAY, @today + INTERVAL 60 DAY, '00:00:00', '23:59:59', 1,
   1, 1, 1, 1, 1, 1, 1, 50, 0, 0),
  -- due only on today's weekday:
  (4, @today - INTERVAL 14 DAY, @today + INTERVAL 90 DAY, '00:00:00', '23:59:59', 1,
   @dow = 1, @dow = 2, @dow = 3, @dow = 4, @dow = 5, @dow = 6, @dow = 7, 100, 0, 0),
  -- due in the evening only:
  (5, @today - INTERVAL 14 DAY, @today + INTERVAL 90 DAY, '17:00:00', '22:00:00', 1,
   1, 1, 1, 1, 1, 1, 1, 100, 0, 0),
  -- never due today: ended yesterday, begins in ten days, no clicks left, not on today's weekday:
  (6, @today - INTERVAL 60 DAY, @today - INTERVAL 1 DAY, '00:00:00', '23:59:59', 1,
   1, 1, 1, 1, 1, 1, 1, 100, 0, 0),
  (7, @today + INTERVAL 10 DAY, @today + INTERVAL 40 DAY, '00:00:00', '23:59:59', 1,
   1, 1, 1, 1, 1, 1, 1, 100, 0, 0),
  (8, @today - INTERVAL 30 DAY, @today + INTERVAL 30 DAY, '00:00:00', '23:59:59', 1,
   1, 1, 1, 1, 1, 1, 1, 0, 812, 300),
  (9, @today - INTERVAL 30 DAY, @today + INTERVAL 30 DAY, '00:00:00', '23:59:59', 1,
   @dow <> 1, @dow <> 2, @dow <> 3, @dow <> 4, @dow <> 5, @dow <> 6, @dow <> 7, 100, 0, 0),
  -- Popups (TIP 3). Three due all day, one out of clicks:
  (21, @today - INTERVAL 30 DAY, @today + INTERVAL 365 DAY, '00:00:00', '23:59:59', 3,
   1, 1, 1, 1, 1, 1, 1, 300, 0, 0),
  (22, @today - INTERVAL 30 DAY, @today + INTERVAL 365 DAY, '00:00:00', '23:59:59', 3,
   1, 1, 1, 1, 1, 1, 1, 300, 0, 0),
  (23, @today - INTERVAL 3 DAY, @today + INTERVAL 30 DAY, '00:00:00', '23:59:59', 3,
   1, 1, 1, 1, 1, 1, 1, 20, 0, 0),
  (24, @today - INTERVAL 30 DAY, @today + INTERVAL 30 DAY, '00:00:00', '23:59:59', 3,
   1, 1, 1, 1, 1, 1, 1, 0, 95, 40);
