"""Scriptable server for the client's wire protocol, used by the client's tests."""
