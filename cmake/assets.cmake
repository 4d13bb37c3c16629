# The page's built files are embedded into the binary by scripts/embed_assets.py (added with the shell).
set(VENDARO_ASSET_SOURCES "")
