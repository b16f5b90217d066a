#!/usr/bin/python3
# openpyxl beside the loader: "write PATH ROWS" makes the benchmark's workbook (titles, then rows
# of name, phone as a number, company, order); "read PATH" reads it in read-only mode and keeps
# every row's values, as an import would, and prints how many rows there were.
import random
import sys

import openpyxl


def write(path, rows):
    rng = random.Random(2024)
    given = ["张伟", "王芳", "James", "Mary", "Christopher", "李娜", "Patricia", "刘洋"]
    companies = ["Acme Trading", "华为技术", "Blue Harbor Logistics", "深圳贸易公司"]
    wb = openpyxl.Workbook(write_only=True)
    ws = wb.create_sheet("客户")
    ws.append(["姓名", "手机号", "公司", "订单号"])
    for i in range(rows):
        ws.append([rng.choice(given) + str(i), 8613800000000 + rng.randrange(10**8),
                   rng.choice(companies), "A-%07d" % i])
    wb.save(path)


def read(path):
    wb = openpyxl.load_workbook(path, read_only=True, data_only=True)
    rows = [list(r) for r in wb.worksheets[0].iter_rows(values_only=True)]
    wb.close()
    print(len(rows))


if __name__ == "__main__":
    if sys.argv[1] == "write":
        write(sys.argv[2], int(sys.argv[3]))
    else:
        read(sys.argv[2])
