"""The IMAP commands the core's "get" sends for one message, shared by the imaplib references."""
import re

PIECE = 1_000_000


def fetch_message(imap, uid):
    """The message's size, the message in pieces, then its flags, on a selected folder."""
    uid = str(uid)
    _, data = imap.uid("FETCH", uid, "(UID RFC822.SIZE)")
    size = int(re.search(rb"RFC822\.SIZE (\d+)", data[0]).group(1))
    offset = 0
    while True:  # the pieces, then one more that finds nothing beyond the size
        count = min(size - offset, PIECE) if offset < size else PIECE
        _, data = imap.uid("FETCH", uid, "(UID BODY.PEEK[]<%d.%d>)" % (offset, count))
        piece = data[0][1] if isinstance(data[0], tuple) else b""
        offset += len(piece)
        if offset > size or not piece:
            break
    imap.uid("FETCH", uid, "FLAGS")
