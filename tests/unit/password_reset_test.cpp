/*
 * Tests the six-digit, zero-padded format of password-reset codes and the mail text built around
 * one. It also tests the SMTP check of which host names count as this machine.
 */
#include <gtest/gtest.h>

#include "handlers/accounts/password_reset.hpp"
#include "outbound/smtp.hpp"

using namespace pawlert;

TEST(ResetCode, KeepsLeadingZerosAsSixDigits) {
    EXPECT_EQ(formatResetCode(4217), "004217");
    EXPECT_EQ(formatResetCode(0), "000000");
    EXPECT_EQ(formatResetCode(999999), "999999");
    // The padded code must appear in the mail text on a line of its own.
    EXPECT_NE(resetMailMessage("a@x.test", "b@y.test", formatResetCode(4217)).find("รหัส OTP ของคุณคือ: 004217\n"),
              std::string::npos);
}

// Credentials may cross an unencrypted connection only to this machine.
TEST(Smtp, OnlyThisMachineCountsAsLocal) {
    for (const char* host : {"localhost", "127.0.0.1", "127.1.2.3", "::1"})
        EXPECT_TRUE(outbound::isLocalHost(host)) << host;
    for (const char* host : {"mail.example.com", "localhost.example.com", "10.0.0.1", "128.0.0.1", "::2",
                             "127.0.0.1.nip.io", "0.0.0.0", ""})
        EXPECT_FALSE(outbound::isLocalHost(host)) << host;
}
