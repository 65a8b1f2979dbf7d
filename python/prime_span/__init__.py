"""The Python side of prime-span-records: report.py's table, picture and log check, and the
campaign tool that runs one search as many ranges. `formats` is the one home of the two files'
byte forms."""
