// The broker error texts, by code.
#include "connect/app/KSBrokerErrors.h"

#include "support/TempRoot.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Copies the text into a standard string, so that the comparison is by content and not by pointer.
std::u16string S(const mfc::CString& text) { return text.GetString(); }

class BrokerErrors : public kes::test::TempRoot {};

TEST_F(BrokerErrors, TextsByCode) {
    const std::u16string rebooting =
        u"Your Connection Broker may be rebooting. Please wait 3-5 minutes and restart Kestrova Connect.";
    struct Case {
        // The text is already formatted when the array is built, which happens inside the test
        // body and so after the fixture is set up.
        mfc::CString text;
        std::u16string expected;
    };
    // The codes 10060 and 10061 are neighbours, yet only the first has its own text; the second
    // falls to the general one, where 10061 reads 0x0000274D. The code -1 shows the conversion to
    // unsigned, 0xFFFFFFFF. Where the input text is "ignored", the code alone decides the message.
    const Case cases[] = {
        {KSFormatBrokerCheckError(u"b1.corp", 302, u"Found"), u"A Webserver is running (b1.corp) but it's not a broker."},
        {KSFormatBrokerCheckError(u"b1.corp", 10060, u"timed out"), u"No Server running"},
        {KSFormatBrokerCheckError(u"b1.corp", 403, u"Forbidden"), u"No Server running"},
        {KSFormatBrokerCheckError(u"b1.corp", 10061, u"refused"),
         u"Unable to communicate with the Connection Broker (b1.corp). Error 0x0000274D, refused"},
        {KSFormatBrokerCheckError(u"b1.corp", -1, u"bad"),
         u"Unable to communicate with the Connection Broker (b1.corp). Error 0xFFFFFFFF, bad"},
        {KSFormatBrokerCallError(141, 7, u"oops"), u"Incorrectly specified command line argument: oops"},
        {KSFormatBrokerCallError(141, -503, u"ignored"), u"Incorrectly specified command line argument: " + rebooting},
        {KSFormatBrokerCallError(141, 405, u"ignored"),
         u"Unable to communicate with the Connection Broker. Please ensure that a valid Kestrova address is entered "
         u"in the Kestrova Connect Options dialog."},
        {KSFormatLoginError(u"b1.corp", 2, u"Invalid password"),
         u"Unable to login to Connection Broker (b1.corp).\r\nInvalid password"},
        {KSFormatLoginError(u"b1.corp", -503, u"Service unavailable"),
         u"Unable to login to Connection Broker (b1.corp).\r\n" + rebooting},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports every wrong text.
    for (const Case& c : cases) EXPECT_EQ(S(c.text), c.expected);
}

}  // namespace
