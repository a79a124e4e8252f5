"""Password hash constructions the server checks answers against. Stored forms are what a
server keeps for a user; responses are what the client must send for one request salt."""

import hashlib

from . import descrypt


def _raw(value):
    if isinstance(value, str):
        return value.encode("utf-8")
    return bytes(value)


def md5_salted(text, salt):
    """"md5" + 32 lowercase hex digits of MD5(text followed by the salt bytes)."""
    return "md5" + hashlib.md5(_raw(text) + _raw(salt)).hexdigest()


def sha512_salted(text, salt):
    """"sha512" + 128 lowercase hex digits of SHA-512(text followed by the salt bytes)."""
    return "sha512" + hashlib.sha512(_raw(text) + _raw(salt)).hexdigest()


def md5_stored(password, user):
    return md5_salted(password, user)


def sha512_stored(password, user_salt):
    return sha512_salted(password, user_salt)


def md5_response(stored, salt):
    """The second step hashes the 32 hex digits of the stored form, without "md5"."""
    if not stored.startswith("md5") or len(stored) != 35:
        raise ValueError("an MD5 stored form is md5 and 32 hex digits")
    return md5_salted(stored[3:], salt)


def sha512_response(stored, salt):
    if not stored.startswith("sha512") or len(stored) != 134:
        raise ValueError("a SHA-512 stored form is sha512 and 128 hex digits")
    return sha512_salted(stored[6:], salt)


def crypt_response(password, salt_chars):
    return descrypt.crypt(password, salt_chars)
