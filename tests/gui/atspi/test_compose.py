"""The composer in the real program: a subject and a body typed in, To and Cc recipients
added through the address book's typed-address field, and the composer's summaries read back
after the address book closes."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import zpatspi  # noqa: E402

SHOT = os.environ.get("ZP_SCREENSHOTS")


def test(s):
    s.write_settings({"Email": "me@example.test", "Name": "Me", "MakeDefault": "0"})
    with open(os.path.join(s.home, "ZelvaAdr.Adr"), "w", newline="") as f:
        f.write("Ann Smith|ann@example.test|||\r\n")
    _, app = s.start()
    s.main = app
    win = s.find(role="frame", name="Tarnwex ZelvaPost")
    # The summaries are read-only fields named by their captions; the text is the summary.
    from_field = s.find(role="text", name="From:", root=win)
    zpatspi.check(s.text(from_field) == "Me", "From shows %r, not the settings' account"
                  % s.text(from_field))

    subject = s.find(role="text", name="Subject:", root=win)
    zpatspi.check(s.text(subject) == "(CLICK TO ENTER SUBJECT)",
                  "the subject starts as %r" % s.text(subject))
    s.type_text(subject, "Quarterly figures")
    body = s.find(role="text", name="Message text", root=win)
    s.type_text(body, "Hello,\nthe figures are attached.")
    zpatspi.wait_for("the subject to read back", lambda: s.text(subject) == "Quarterly figures")
    zpatspi.wait_for("the body to read back",
                     lambda: s.text(body) == "Hello,\nthe figures are attached.")

    # "Mail To" opens the address book in recipient mode; typed addresses go to the lists.
    s.press(s.find(role="push button", name="Mail To", root=win))
    book = s.find(role="dialog", name="Email Address Book", root=app)
    s.find(role="list", name="To list", root=book)
    listing = s.find(role="list", name="Address Listing", root=book)
    zpatspi.check(s.find(name="1 Total addresses on file", root=book) is not None,
                  "the contacts file was not read")
    edit = s.find(role="text", name="Type email address or choose from list:", root=book)
    s.type_text(edit, '"Bob Jones" bob@example.test')
    s.press(s.find(role="push button", name="To:", root=book))
    zpatspi.wait_for("the typed address to leave the field", lambda: s.text(edit) == "")
    s.type_text(edit, "dave@example.test")
    s.press(s.find(role="push button", name="To:", root=book))
    zpatspi.wait_for("the second address to be taken", lambda: s.text(edit) == "")
    s.type_text(edit, "carol@example.test")
    s.press(s.find(role="push button", name="Cc:", root=book))
    zpatspi.wait_for("the Cc address to be taken", lambda: s.text(edit) == "")
    if SHOT:
        s.screenshot(os.path.join(SHOT, "atspi_address_book.png"))
    s.press(s.find(role="push button", name="Exit", root=book))
    # The window lives on, hidden, until the program ends.
    zpatspi.wait_for("the address book to close", lambda: not s.showing(book))
    del listing

    to_field = s.find(role="text", name="To:", root=win)
    cc_field = s.find(role="text", name="Cc:", root=win)
    bcc_field = s.find(role="text", name="Bcc:", root=win)
    zpatspi.wait_for("the To summary", lambda: s.text(to_field) == "Bob Jones (+ 1 MORE)")
    # The description lists every recipient of the field.
    zpatspi.check(to_field.description == "Bob Jones <bob@example.test>, dave@example.test",
                  "To's description reads %r" % to_field.description)
    zpatspi.check(s.text(cc_field) == "carol@example.test", "Cc reads %r" % s.text(cc_field))
    zpatspi.check(s.text(bcc_field) == "", "Bcc reads %r" % s.text(bcc_field))
    # The contacts file was written when the book closed.
    with open(os.path.join(s.home, "ZelvaAdr.Adr"), newline="") as f:
        zpatspi.check(f.read() == "Ann Smith|ann@example.test|||\r\n",
                      "the contacts file changed")
    if SHOT:
        s.screenshot(os.path.join(SHOT, "atspi_composer.png"))


zpatspi.main(test)
