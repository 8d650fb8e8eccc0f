"""The `nerivo` command and the helpers the examples share.

Everything here goes through the public API of the compiled module
`nerivo_ai_memory`; nothing reads the database file itself.
"""
